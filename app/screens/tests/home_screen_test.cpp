#include "screens/home_screen.h"

#include <tessaril/build_settings.h>

#include <QLabel>
#include <QVariantAnimation>

#include "screens/import_dialog.h"
#include "screens/settings_panel.h"
#include "ui_fixture.h"

namespace tessaril::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopeTest;
using testing::waitUntil;

class HomeScreenTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    home = new HomeScreen(*scope, window.get());
    home->resize(window->size());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  QColor labelColor(QLabel* l) const { return l->palette().color(QPalette::WindowText); }
  HomeScreen* home = nullptr;
};

TEST(HomeScreenFormat, ConnectionTimeHasUnboundedHours) {
  const std::pair<std::chrono::microseconds, const char*> cases[] = {
      {0s, "00:00:00"},
      {1h + 2min + 3s, "01:02:03"},
      {59min + 59s, "00:59:59"},
      {100h, "100:00:00"},
      {std::chrono::microseconds(5'999'999), "00:00:05"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(formatConnectionDuration(d), text);
}

TEST_F(HomeScreenTest, WhatEachStatusShows) {
  struct Case {
    VpnStatus status;
    bool profile;
    const char* lang;
    const char* statusText;
    const char* hint;
    QColor color;
    QColor statusColor;  // invalid: the theme's main text colour
    bool rotating;
    bool pulsing;
  };
  const Case cases[] = {
      {VpnStatus::disconnected, false, "en", "Disconnected", "Import connection info to start",
       QColor(0x88, 0x96, 0xAB), QColor(), false, false},
      {VpnStatus::disconnected, true, "en", "Disconnected", "Click to connect",
       QColor(0x7C, 0x3A, 0xED), QColor(), false, false},
      {VpnStatus::connecting, true, "ja", "接続中...", "クリックして接続", QColor(0xFF, 0x98, 0x00),
       QColor(0xFF, 0x98, 0x00), true, false},
      {VpnStatus::connected, true, "zh", "已连接", "点击断开", QColor(0x00, 0xC8, 0x53),
       QColor(0x00, 0xC8, 0x53), false, true},
      {VpnStatus::disconnecting, true, "en", "Disconnecting...", "Click to connect",
       QColor(0xFF, 0x98, 0x00), QColor(0xFF, 0x98, 0x00), true, false},
      {VpnStatus::connected, false, "en", "Connected", "Click to disconnect",
       QColor(0x00, 0xC8, 0x53), QColor(0x00, 0xC8, 0x53), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.statusText) + (c.profile ? " with profile" : " without profile"));
    if (c.profile) {
      setProfile(8388);
    } else if (scope->profileProvider().value()) {
      bool done = false;
      scope->profileProvider().deleteProfile().then([&] { done = true; });
      ASSERT_TRUE(waitUntil([&] { return done; }));
    }
    setLocale(c.lang);
    publish(c.status, 5s);
    EXPECT_EQ(home->statusLabel()->text(), QString::fromUtf8(c.statusText));
    EXPECT_EQ(home->hintLabel()->text(), QString::fromUtf8(c.hint));
    EXPECT_EQ(home->connectionButton()->color(), c.color);
    EXPECT_EQ(labelColor(home->statusLabel()),
              c.statusColor.isValid() ? c.statusColor : AppTheme::light().mainText);
    EXPECT_EQ(home->connectionButton()->isClickable(), c.profile);
    EXPECT_EQ(home->connectionButton()->cursor().shape(),
              c.profile ? Qt::PointingHandCursor : Qt::ArrowCursor);
    EXPECT_EQ(home->serverCard()->isVisibleTo(home), c.profile);
    EXPECT_EQ(home->statsCard()->isVisibleTo(home), c.status == VpnStatus::connected);
    EXPECT_FALSE(home->errorBox()->isVisibleTo(home));
    EXPECT_EQ(home->rotationController()->state() == QAbstractAnimation::Running, c.rotating);
    EXPECT_EQ(home->pulseController()->state() == QAbstractAnimation::Running, c.pulsing);
    EXPECT_TRUE(home->importButton()->isEnabled());
    EXPECT_TRUE(home->settingsButton()->isEnabled());
  }
}

TEST_F(HomeScreenTest, ConnectedShowsTimeAndServerCardAndDisconnectResetsAnimations) {
  setProfile(8388, "chacha20-ietf-poly1305");
  setLocale("en");
  publish(VpnStatus::connected, 1h + 2min + 3s);
  EXPECT_EQ(home->timeText(), "01:02:03");
  EXPECT_EQ(home->serverRows(),
            QStringList({"Server=" + QString::fromUtf8(settings::kServerName), "Port=8388",
                         "Protocol=Shadowsocks", "Encryption=chacha20-ietf-poly1305"}));
  publish(VpnStatus::connected, 1h + 2min + 4s);
  EXPECT_EQ(home->timeText(), "01:02:04");
  QTest::qWait(120);
  EXPECT_GT(home->pulseController()->currentValue().toDouble(), 0.0);

  setLocale("ja");
  EXPECT_EQ(
      home->serverRows(),
      QStringList({QString::fromUtf8("サーバー=") + QString::fromUtf8(settings::kServerName),
                   QString::fromUtf8("ポート=8388"), QString::fromUtf8("プロトコル=Shadowsocks"),
                   QString::fromUtf8("暗号化方式=chacha20-ietf-poly1305")}));

  publish(VpnStatus::disconnected);
  EXPECT_FALSE(home->statsCard()->isVisibleTo(home));
  EXPECT_EQ(home->pulseController()->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(home->pulseController()->currentValue().toDouble(), 0.0);
  EXPECT_EQ(home->rotationController()->currentValue().toDouble(), 0.0);
}

TEST_F(HomeScreenTest, InvalidProfileCountsAsNoProfile) {
  setProfile(0);
  setLocale("en");
  EXPECT_EQ(home->hintLabel()->text(), "Import connection info to start");
  EXPECT_FALSE(home->serverCard()->isVisibleTo(home));
  EXPECT_FALSE(home->connectionButton()->isClickable());
  QTest::mouseClick(home->connectionButton(), Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_EQ(scope->connectionProvider().value()->status(), VpnStatus::disconnected);
}

TEST_F(HomeScreenTest, ClickWithReadyProfileTogglesTheConnection) {
  setProfile(8388);
  std::vector<VpnStatus> seen;
  QObject::connect(&scope->connectionProvider(), &ConnectionNotifier::changed,
                   [&seen](const VpnConnectionStatePtr& s) { seen.push_back(s->status()); });
  QTest::mouseClick(home->connectionButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen.front(), VpnStatus::connecting);
}

TEST_F(HomeScreenTest, ErrorBoxShowsTheMessageAsItIsAndItsCrossClearsIt) {
  setLocale("en");
  publish(VpnStatus::disconnected, {}, QStringLiteral("Exception: start tun2socks: not found"));
  ASSERT_TRUE(home->errorBox()->isVisibleTo(home));
  EXPECT_EQ(home->errorLabel()->text(), "Exception: start tun2socks: not found");
  EXPECT_EQ(labelColor(home->errorLabel()), QColor(0xDC, 0x26, 0x26));
  QTest::mouseClick(home->errorCloseButton(), Qt::LeftButton);
  EXPECT_FALSE(home->errorBox()->isVisibleTo(home));
  EXPECT_EQ(scope->connectionProvider().value()->status(), VpnStatus::disconnected);
  EXPECT_FALSE(scope->connectionProvider().value()->errorMessage().has_value());
}

TEST_F(HomeScreenTest, ImportAndSettingsButtonsOpenTheirDialogs) {
  QTest::mouseClick(home->importButton(), Qt::LeftButton);
  auto* dialog = dynamic_cast<ImportDialog*>(window->findChild<QWidget*>("importDialog"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  dialog->close();
  QTest::mouseClick(home->settingsButton(), Qt::LeftButton);
  auto* panel = dynamic_cast<SettingsPanel*>(window->findChild<QWidget*>("settingsPanel"));
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
}

TEST_F(HomeScreenTest, TitleBarSwitchesThemeAndLanguage) {
  TitleBar* bar = home->titleBar();
  EXPECT_EQ(bar->themeButton()->iconName(), "weather-night");
  QTest::mouseClick(bar->themeButton(), Qt::LeftButton);
  EXPECT_EQ(scope->themeModeProvider().value(), ThemeMode::dark);
  EXPECT_EQ(bar->themeButton()->iconName(), "weather-sunny");
  QTest::mouseClick(bar->themeButton(), Qt::LeftButton);
  EXPECT_EQ(scope->themeModeProvider().value(), ThemeMode::light);

  EXPECT_TRUE(bar->langButton("ja")->isActive());
  QTest::mouseClick(bar->langButton("en"), Qt::LeftButton);
  EXPECT_EQ(scope->localeProvider().value(), "en");
  EXPECT_TRUE(bar->langButton("en")->isActive());
  EXPECT_FALSE(bar->langButton("ja")->isActive());
  EXPECT_EQ(home->importButton()->text(), "Import");

  int notified = 0;
  QObject::connect(&scope->localeProvider(), &LocaleNotifier::changed, [&] { ++notified; });
  QTest::mouseClick(bar->langButton("en"), Qt::LeftButton);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(bar->langButton("en")->isActive());

  setLocale("fr");
  for (const char* code : {"ja", "en", "zh"}) EXPECT_FALSE(bar->langButton(code)->isActive());
  EXPECT_EQ(home->settingsButton()->text(), QString::fromUtf8("設定"));
}

TEST_F(HomeScreenTest, DragOnTheTitleBarMovesTheWindow) {
  TitleBar* bar = home->titleBar();
  const QPoint before = window->pos();
  const QPoint grip(200, 20);  // empty space between the language and the window buttons
  ASSERT_EQ(bar->childAt(grip), nullptr);
  QTest::mousePress(bar, Qt::LeftButton, {}, grip);
  QTest::mouseMove(bar, grip + QPoint(30, 15));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, grip + QPoint(30, 15));
  EXPECT_EQ(window->pos(), before + QPoint(30, 15));
}

TEST_F(HomeScreenTest, TitleBarWindowButtons) {
  TitleBar* bar = home->titleBar();
  QTest::mouseClick(bar->maximizeButton(), Qt::LeftButton);
  EXPECT_TRUE(window->isMaximized());
  EXPECT_EQ(bar->maximizeButton()->iconName(), "window-restore");
  QTest::mouseClick(bar->maximizeButton(), Qt::LeftButton);
  EXPECT_FALSE(window->isMaximized());
  EXPECT_EQ(bar->maximizeButton()->iconName(), "window-maximize");
  QTest::mouseClick(bar->minimizeButton(), Qt::LeftButton);
  EXPECT_TRUE(window->isMinimized());
  window->showNormal();
  setProfile(8388);
  publish(VpnStatus::connected);
  QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
  EXPECT_FALSE(window->isVisible());
  // Closing asks nothing of the tunnel: the state stays as the service left it.
  QTest::qWait(20);
  EXPECT_EQ(scope->connectionProvider().value()->status(), VpnStatus::connected);
}

}  // namespace
}  // namespace tessaril::app
