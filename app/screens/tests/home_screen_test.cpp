/*
 * Checks the home screen from both sides. Most tests publish a connection state, change the
 * profile or the language, and read what the screen then shows; others click and look at what
 * reaches the scope's providers or the window. The fixture's window, scope and home screen are
 * shared by the steps of a test, so a step starts from what the one before it left. Two animations
 * are followed through their controllers: a rotation while something is in progress and a pulse
 * while connected. Two tests need no screen: the text of the connection time and the painting of
 * the pulse ring.
 */
#include "screens/home_screen.h"

#include <tessaril/build_settings.h>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimeLine>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <functional>

#include "core/l10n.h"
#include "screens/connection_time.h"
#include "screens/import_dialog.h"
#include "screens/settings_panel.h"
#include "screens/widgets/icon.h"
#include "ui_fixture.h"

namespace tessaril::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

class HomeScreenTest : public testing::HomeTest {
 protected:
  // The screen colours its labels through the palette; a colour set by a style sheet would not be
  // seen here.
  QColor labelColor(QLabel* l) const { return l->palette().color(QPalette::WindowText); }
};

// Hours are not folded into days, so 100 h keeps three digits. Parts of a second are cut off and
// not rounded: 5,999,999 microseconds is still 00:00:05, so the clock does not run ahead.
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

// The hand-painted pulse ring matches the painter's own 2 px stroke of the same circle, at every
// size it takes and at a fractional scale, within the rounding of anti-aliasing.
TEST(PulseRing, MatchesThePaintersStroke) {
  // An opacity of 0.15 is an alpha of 38 out of 255, which is the scale for the limits further
  // down.
  const QColor color = withOpacity(fixed_colors::kGreen, 0.15);
  for (qreal scale : {1.0, 1.5}) {
    for (qreal diameter : {140.0, 147.0, 156.0}) {
      SCOPED_TRACE(QStringLiteral("scale %1, diameter %2").arg(scale).arg(diameter).toStdString());
      // The square has room for the largest ring: 156 of 160 units, which is 234 of 240 pixels at
      // scale 1.5.
      const int side = qRound(160 * scale);
      const QPointF centre(side / 2.0, side / 2.0);
      QImage ours(side, side, QImage::Format_ARGB32_Premultiplied);
      // The image is handed over without being filled, and the comparison below covers the whole
      // square. paintRing therefore has to write the empty pixels too, not just the ring.
      paintRing(ours, centre, diameter / 2 * scale, 2 * scale, color);
      QImage stroked(side, side, QImage::Format_ARGB32_Premultiplied);
      stroked.fill(Qt::transparent);
      QPainter p(&stroked);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(color, 2 * scale));
      // A pen draws half its width on each side of the path, so the path lies 1 unit inside the
      // outer edge. For a diameter of 140 the radius is 69, and the stroke reaches from 68 to 70.
      const qreal r = (diameter - 2) / 2 * scale;
      p.drawEllipse(centre, r, r);
      // The painter has to finish before the pixels are read.
      p.end();
      // Edge pixels may differ by the two ways of estimating coverage; the ring as a whole not.
      int worst = 0;
      double ourInk = 0, strokedInk = 0;
      for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
          const int a = qAlpha(ours.pixel(x, y)), b = qAlpha(stroked.pixel(x, y));
          // Two measures run side by side: the largest difference at one pixel, and the sum of
          // alpha over the whole image. The first finds a misplaced or broken edge, the second a
          // ring that is a little too thick or thin everywhere.
          worst = std::max(worst, std::abs(a - b));
          ourInk += a;
          strokedInk += b;
        }
      }
      EXPECT_LE(worst, 12) << "alpha levels apart at one pixel (the ring's own alpha is 38)";
      // The totals may differ by 5 percent, far less than the single pixels may.
      EXPECT_NEAR(ourInk / strokedInk, 1.0, 0.05);
    }
  }
}

// The rows run on one screen without a reset, so they also test the way from each state to the
// next. Two things are kept apart: the profile decides about the server card and the click, the
// status about the time card, the colour of the text and the animations. The last row has a tunnel
// without a profile and shows the difference.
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
       AppTheme::light().busyText, true, false},
      {VpnStatus::connected, true, "zh", "已连接", "点击断开", QColor(0x00, 0xC8, 0x53),
       AppTheme::light().connectedText, false, true},
      {VpnStatus::disconnecting, true, "en", "Disconnecting...", "Click to connect",
       QColor(0xFF, 0x98, 0x00), AppTheme::light().busyText, true, false},
      {VpnStatus::connected, false, "en", "Connected", "Click to disconnect",
       QColor(0x00, 0xC8, 0x53), AppTheme::light().connectedText, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.statusText) + (c.profile ? " with profile" : " without profile"));
    // The profile is brought into the state the row needs. Deleting is asynchronous, so the row
    // waits for it; with no profile there, nothing has to be done.
    if (c.profile) {
      setProfile(8388);
    } else if (scope->profileProvider().value()) {
      bool done = false;
      scope->profileProvider().deleteProfile().then([&] { done = true; });
      ASSERT_TRUE(waitUntil([&] { return done; }));
    }
    setLocale(c.lang);
    // The duration goes to every row on purpose: it must not bring up the time card unless the
    // status is connected.
    publish(c.status, 5s);
    EXPECT_EQ(home->statusLabel()->text(), QString::fromUtf8(c.statusText));
    EXPECT_EQ(home->hintLabel()->text(), QString::fromUtf8(c.hint));
    EXPECT_EQ(home->connectionButton()->color(), c.color);
    // An invalid colour in the table stands for the main text colour, so such rows need not repeat
    // it.
    EXPECT_EQ(labelColor(home->statusLabel()),
              c.statusColor.isValid() ? c.statusColor : AppTheme::light().mainText);
    EXPECT_EQ(home->connectionButton()->isClickable(), c.profile);
    EXPECT_EQ(home->connectionButton()->cursor().shape(),
              c.profile ? Qt::PointingHandCursor : Qt::ArrowCursor);
    EXPECT_EQ(home->serverCard()->isVisibleTo(home), c.profile);
    EXPECT_EQ(home->statsCard()->isVisibleTo(home), c.status == VpnStatus::connected);
    EXPECT_FALSE(home->errorBox()->isVisibleTo(home));
    EXPECT_EQ(home->rotationController()->state() == QAbstractAnimation::Running, c.rotating);
    EXPECT_EQ(home->pulseController()->state() == QTimeLine::Running, c.pulsing);
    // Import and settings stay usable in every state, also while connecting.
    EXPECT_TRUE(home->importButton()->isEnabled());
    EXPECT_TRUE(home->settingsButton()->isEnabled());
  }
}

// Follows one connection from start to end: the first time shown, a tick, a change of language
// while connected, and the end.
TEST_F(HomeScreenTest, ConnectedShowsTimeAndServerCardAndDisconnectResetsAnimations) {
  setProfile(8388, "chacha20-ietf-poly1305");
  setLocale("en");
  publish(VpnStatus::connected, 1h + 2min + 3s);
  EXPECT_EQ(home->timeText(), "01:02:03");
  // Each row is read as label and value joined by an equals sign. The server's name comes from the
  // build settings, so the test holds for any configured name.
  EXPECT_EQ(home->serverRows(),
            QStringList({"Server=" + QString::fromUtf8(settings::kServerName), "Port=8388",
                         "Protocol=Shadowsocks", "Encryption=chacha20-ietf-poly1305"}));
  // A new state with the same status changes just the time.
  publish(VpnStatus::connected, 1h + 2min + 4s);
  EXPECT_EQ(home->timeText(), "01:02:04");
  // The pulse has to leave 0 first; otherwise the check for 0 after the disconnect would prove
  // nothing.
  EXPECT_TRUE(QTest::qWaitFor([&] { return home->pulseController()->currentValue() > 0.0; }));

  setLocale("ja");
  // The labels change with the language and the values stay, without a new state being published.
  EXPECT_EQ(
      home->serverRows(),
      QStringList({QString::fromUtf8("サーバー=") + QString::fromUtf8(settings::kServerName),
                   QString::fromUtf8("ポート=8388"), QString::fromUtf8("プロトコル=Shadowsocks"),
                   QString::fromUtf8("暗号化方式=chacha20-ietf-poly1305")}));

  publish(VpnStatus::disconnected);
  EXPECT_FALSE(home->statsCard()->isVisibleTo(home));
  EXPECT_EQ(home->pulseController()->state(), QTimeLine::NotRunning);
  // Stopping is not enough: the value goes back to the start, so that the ring is not left half
  // grown and the next connection begins from the same picture.
  EXPECT_EQ(home->pulseController()->currentValue(), 0.0);
  EXPECT_EQ(home->rotationController()->currentValue().toDouble(), 0.0);
}

// Nobody sees the pulse of a hidden or minimised window: it waits and goes on when shown again.
TEST_F(HomeScreenTest, PulseWaitsWhileTheWindowIsNotShown) {
  setProfile(8388);
  publish(VpnStatus::connected, 5s);
  QTimeLine* pulse = home->pulseController();
  ASSERT_EQ(pulse->state(), QTimeLine::Running);
  // Each lambda has its own type, so std::function gives the list one common type.
  const std::pair<const char*, std::function<void()>> hides[] = {
      {"hidden", [&] { window->hide(); }},
      {"minimised", [&] { window->showMinimized(); }},
  };
  for (const auto& [how, hide] : hides) {
    SCOPED_TRACE(how);
    hide();
    // Paused and not stopped: a paused time line keeps its position and can go on from there.
    EXPECT_EQ(pulse->state(), QTimeLine::Paused);
    // The service reports the time at each tick, so this is the case that could start the pulse
    // again by mistake. The time itself is still brought up to date.
    publish(VpnStatus::connected, 6s);  // a tick while not shown starts nothing
    EXPECT_EQ(pulse->state(), QTimeLine::Paused);
    EXPECT_EQ(home->timeText(), "00:00:06");
    // Undoes both hiding and minimising, so the next round starts from a shown window.
    window->showNormal();
    EXPECT_EQ(pulse->state(), QTimeLine::Running);
  }
  // The tunnel ends while nobody looks. Showing the window afterwards must not bring the paused
  // pulse back.
  window->hide();
  publish(VpnStatus::disconnected);
  window->show();
  EXPECT_EQ(pulse->state(), QTimeLine::NotRunning);
}

// A tunnel the service repairs shows its own state in the connecting look, the time going on
// (when known) and a click ending it; up again, the connected look with the time going on.
TEST_F(HomeScreenTest, ARepairShowsItsOwnStateWithTheTimeGoingOn) {
  // A repair has the status connecting, like a connect the user began; the healing value alone
  // makes the difference in text, hint, click and time card.
  setProfile(8388);
  struct Case {
    VpnHealing healing;
    const char* lang;
    const char* statusText;
    const char* hint;
    const char* action;
    std::chrono::seconds duration;
    bool timeShown;
  };
  // A duration of zero stands for an unknown time and hides the card. The other rows use 65 s,
  // which is 00:01:05.
  const Case cases[] = {
      {VpnHealing::reconnecting, "en", "Reconnecting…", "Click to disconnect", "Disconnect", 65s,
       true},
      {VpnHealing::waitingForNetwork, "ja", "ネットワーク待機中…", "クリックして切断", "切断", 65s,
       true},
      {VpnHealing::waitingForNetwork, "en", "Waiting for network…", "Click to disconnect",
       "Disconnect", 65s, true},
      // The app started during the repair: no time to show.
      {VpnHealing::reconnecting, "zh", "正在重新连接…", "点击断开", "断开连接", 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusText);
    setLocale(c.lang);
    publish(VpnStatus::connecting, c.duration, std::nullopt, c.healing);
    EXPECT_EQ(home->statusLabel()->text(), QString::fromUtf8(c.statusText));
    EXPECT_EQ(labelColor(home->statusLabel()), AppTheme::light().busyText);
    EXPECT_EQ(home->hintLabel()->text(), QString::fromUtf8(c.hint));
    // The button's name for screen readers has to agree with what a click does during a repair,
    // which is to end the tunnel.
    EXPECT_EQ(home->connectionButton()->accessibleName(), QString::fromUtf8(c.action));
    EXPECT_EQ(home->connectionButton()->color(), fixed_colors::kOrange);
    EXPECT_EQ(home->rotationController()->state(), QAbstractAnimation::Running);
    // Says only that the pulse does not run, since it may be paused or stopped here.
    EXPECT_NE(home->pulseController()->state(), QTimeLine::Running);
    EXPECT_EQ(home->statsCard()->isVisibleTo(home), c.timeShown);
    // The text is compared only where the card is shown; what a hidden card holds does not matter.
    if (c.timeShown) {
      EXPECT_EQ(home->timeText(), "00:01:05");
    }
  }

  setLocale("en");
  publish(VpnStatus::connecting, 65s, std::nullopt, VpnHealing::reconnecting);
  // A tick within the repair updates the time although status and healing stay the same.
  publish(VpnStatus::connecting, 66s, std::nullopt, VpnHealing::reconnecting);  // a tick
  EXPECT_EQ(home->timeText(), "00:01:06");
  // The time goes on from the repair, 66 s to 67 s, instead of starting at zero.
  publish(VpnStatus::connected, 67s);
  EXPECT_EQ(home->statusLabel()->text(), "Connected");
  EXPECT_EQ(home->timeText(), "00:01:07");
  EXPECT_TRUE(home->statsCard()->isVisibleTo(home));
  // An ordinary connect the user started keeps its look.
  publish(VpnStatus::connecting);
  EXPECT_EQ(home->statusLabel()->text(), "Connecting...");
  EXPECT_EQ(home->hintLabel()->text(), "Click to connect");
  EXPECT_FALSE(home->statsCard()->isVisibleTo(home));
}

TEST_F(HomeScreenTest, InvalidProfileCountsAsNoProfile) {
  // A profile with port 0 is present but cannot be used. The screen then looks and acts as if
  // there were none.
  setProfile(0);
  setLocale("en");
  EXPECT_EQ(home->hintLabel()->text(), "Import connection info to start");
  EXPECT_FALSE(home->serverCard()->isVisibleTo(home));
  EXPECT_FALSE(home->connectionButton()->isClickable());
  // The click is sent although the button takes none. The short wait gives a connect that started
  // by mistake time to change the status.
  QTest::mouseClick(home->connectionButton(), Qt::LeftButton);
  QTest::qWait(20);
  EXPECT_EQ(scope->connectionProvider().value()->status(), VpnStatus::disconnected);
}

// At rest a click connects; while the service repairs the tunnel it disconnects.
TEST_F(HomeScreenTest, ClickWithReadyProfileTogglesTheConnection) {
  setProfile(8388);
  const std::pair<VpnHealing, VpnStatus> cases[] = {
      {VpnHealing::none, VpnStatus::connecting},
      {VpnHealing::reconnecting, VpnStatus::disconnecting},
  };
  for (const auto& [healing, first] : cases) {
    SCOPED_TRACE(healing == VpnHealing::none ? "at rest" : "repairing");
    if (healing == VpnHealing::none) {
      // Each round publishes its own start, so it does not depend on how the round before ended.
      publish(VpnStatus::disconnected);
    } else {
      publish(VpnStatus::connecting, 65s, std::nullopt, healing);
    }
    // Declared before the click, as the first state may come at once. The list belongs to this
    // round, which is why the connection that fills it is cut at the end.
    std::vector<VpnStatus> seen;
    const auto watch =
        QObject::connect(&scope->connectionProvider(), &ConnectionNotifier::changed,
                         [&seen](const VpnConnectionStatePtr& s) { seen.push_back(s->status()); });
    QTest::mouseClick(home->connectionButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front(), first);
    // The step that follows (no service here) ends at rest.
    ASSERT_TRUE(waitUntil(
        [&] { return scope->connectionProvider().value()->status() == VpnStatus::disconnected; }));
    QObject::disconnect(watch);
  }
}

TEST_F(HomeScreenTest, ErrorBoxShowsTheMessageAsItIsAndItsCrossClearsIt) {
  setLocale("en");
  // The message has two parts on screen: its own text, shown unchanged in any language, and a
  // translated headline above it. The text with "Exception: " at its start gets the headline for a
  // failed connect, while "powershell: not found" is unknown to the app and gets none.
  publish(VpnStatus::disconnected, {}, QStringLiteral("Exception: start tun2socks: not found"));
  ASSERT_TRUE(home->errorBox()->isVisibleTo(home));
  EXPECT_EQ(home->errorLabel()->text(), "Exception: start tun2socks: not found");
  EXPECT_EQ(labelColor(home->errorLabel()), AppTheme::light().errorBoxText);
  // Above it, a headline in the user's language; an error the app does not know has none.
  EXPECT_TRUE(home->errorHeadlineLabel()->isVisibleTo(home));
  EXPECT_EQ(home->errorHeadlineLabel()->plainText(), t("errConnectFailed", "en"));
  // Changing the language rewrites the headline alone.
  setLocale("ja");
  EXPECT_EQ(home->errorHeadlineLabel()->plainText(), t("errConnectFailed", "ja"));
  EXPECT_EQ(home->errorLabel()->text(), "Exception: start tun2socks: not found");
  publish(VpnStatus::disconnected, {}, QStringLiteral("powershell: not found"));
  EXPECT_FALSE(home->errorHeadlineLabel()->isVisibleTo(home));
  EXPECT_EQ(home->errorLabel()->text(), "powershell: not found");
  // The cross removes the error from the state itself and does not just hide the box, so the next
  // update cannot bring it back. The status stays as it was.
  QTest::mouseClick(home->errorCloseButton(), Qt::LeftButton);
  EXPECT_FALSE(home->errorBox()->isVisibleTo(home));
  EXPECT_EQ(scope->connectionProvider().value()->status(), VpnStatus::disconnected);
  EXPECT_FALSE(scope->connectionProvider().value()->errorMessage().has_value());

  // On the dark page the red of the text is a lighter one that stays readable.
  scope->themeModeProvider().toggle();
  // An error is published anew because the earlier one was cleared and the box would otherwise
  // stay hidden.
  publish(VpnStatus::disconnected, {}, QStringLiteral("Exception: refused"));
  EXPECT_EQ(labelColor(home->errorLabel()), AppTheme::dark().errorText);
}

TEST_F(HomeScreenTest, ImportAndSettingsButtonsOpenTheirDialogs) {
  QTest::mouseClick(home->importButton(), Qt::LeftButton);
  // The dialog is found by its object name among the window's children. That name is part of what
  // this test relies on.
  auto* dialog = window->findChild<ImportDialog*>("importDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  dialog->close();
  QTest::mouseClick(home->settingsButton(), Qt::LeftButton);
  auto* panel = window->findChild<SettingsPanel*>("settingsPanel");
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
}

TEST_F(HomeScreenTest, TitleBarSwitchesThemeAndLanguage) {
  TitleBar* bar = home->titleBar();
  // The icon shows where a click leads and not the present theme: the moon while it is light, the
  // sun while it is dark.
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

  // Choosing the language that is already active still sends one notification, and the button has
  // to stay active through it.
  int notified = 0;
  QObject::connect(&scope->localeProvider(), &LocaleNotifier::changed, [&] { ++notified; });
  QTest::mouseClick(bar->langButton("en"), Qt::LeftButton);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(bar->langButton("en")->isActive());

  // A language the app has no texts for marks none of the three buttons, and the texts fall back
  // to Japanese.
  setLocale("fr");
  for (const char* code : {"ja", "en", "zh"}) EXPECT_FALSE(bar->langButton(code)->isActive());
  EXPECT_EQ(home->settingsButton()->text(), QString::fromUtf8("設定"));
}

TEST_F(HomeScreenTest, DragOnTheTitleBarMovesTheWindow) {
  TitleBar* bar = home->titleBar();
  const QPoint before = window->pos();
  const QPoint grip(200, 20);  // empty space between the language and the window buttons
  // A button under this point would take the press itself, and the test would no longer be about
  // dragging.
  ASSERT_EQ(bar->childAt(grip), nullptr);
  QTest::mousePress(bar, Qt::LeftButton, {}, grip);
  QTest::mouseMove(bar, grip + QPoint(30, 15));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, grip + QPoint(30, 15));
  // The window moves by exactly the distance of the pointer, 30 across and 15 down.
  EXPECT_EQ(window->pos(), before + QPoint(30, 15));
}

TEST_F(HomeScreenTest, TitleBarWindowButtons) {
  TitleBar* bar = home->titleBar();
  // The same button maximises and restores, and its icon shows what the next click does.
  QTest::mouseClick(bar->maximizeButton(), Qt::LeftButton);
  EXPECT_TRUE(window->isMaximized());
  EXPECT_EQ(bar->maximizeButton()->iconName(), "window-restore");
  QTest::mouseClick(bar->maximizeButton(), Qt::LeftButton);
  EXPECT_FALSE(window->isMaximized());
  EXPECT_EQ(bar->maximizeButton()->iconName(), "window-maximize");
  QTest::mouseClick(bar->minimizeButton(), Qt::LeftButton);
  EXPECT_TRUE(window->isMinimized());
  // Brings the window back, since the last step has to close a window that is shown.
  window->showNormal();
  // A running tunnel is needed here, as closing without one would say nothing about whether it is
  // left alone.
  setProfile(8388);
  publish(VpnStatus::connected);
  QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
  EXPECT_FALSE(window->isVisible());
  // Closing asks nothing of the tunnel: the state stays as the service left it.
  QTest::qWait(20);
  EXPECT_EQ(scope->connectionProvider().value()->status(), VpnStatus::connected);
}

TEST_F(HomeScreenTest, WideWindowKeepsTheColumnNarrowAndCentred) {
  setProfile(8388);
  // A connected state that also carries an error shows all three boxes at once, so one state
  // serves the whole loop.
  publish(VpnStatus::connected, 5s, QStringLiteral("Exception: one line"));
  for (const QSize size : {QSize(420, 680), QSize(1280, 800), QSize(1920, 1080)}) {
    SCOPED_TRACE(size.width());
    // The screen is resized together with the window, because nothing does it for the test.
    window->resize(size);
    home->resize(size);
    QTest::qWait(1);
    for (QWidget* w : {home->serverCard(), home->statsCard(), home->errorBox()}) {
      // The boxes lie inside other widgets, so their places are converted to the screen's
      // coordinates before they are compared.
      const QRect r(w->mapTo(home, QPoint()), w->size());
      EXPECT_LE(r.width(), 372);  // as in the default 420 px window
      // One pixel is allowed because QRect works with whole numbers. A box of 372 at x = 24 ends
      // at 395 and has its centre at 209, while half of 420 is 210.
      EXPECT_NEAR(r.center().x(), home->width() / 2, 1);
    }
  }
}

TEST_F(HomeScreenTest, MaximiseIconFollowsTheWindowStateWhoeverChangesIt) {
  // The icon has to follow the window's state and not the clicks on the button, or it would be
  // wrong after a change from outside.
  IconButton* max = home->titleBar()->maximizeButton();
  // The system (a shortcut, the window manager) changes the state, not the button.
  window->showMaximized();
  EXPECT_EQ(max->iconName(), "window-restore");
  window->showNormal();
  EXPECT_EQ(max->iconName(), "window-maximize");
  // A third way to maximise, by setting the state directly, leads to the same icon.
  window->setWindowState(Qt::WindowMaximized);
  EXPECT_EQ(max->iconName(), "window-restore");
  // A double click on the empty part of the bar restores a maximised window; the point is the one
  // the drag test uses.
  QTest::mouseDClick(home->titleBar(), Qt::LeftButton, {}, QPoint(200, 20));
  EXPECT_FALSE(window->isMaximized());
  EXPECT_EQ(max->iconName(), "window-maximize");
}

// Buttons that show only an icon say what they do: a tooltip and an accessible name in the
// user's language.
TEST_F(HomeScreenTest, IconOnlyButtonsAreNamedInTheUsersLanguage) {
  setProfile(8388);
  TitleBar* bar = home->titleBar();
  // Pairs each button with the key of its text at rest: light theme, normal window, no tunnel. The
  // keys of three of them change with the state and are tested after the loop.
  const std::pair<QWidget*, const char*> named[] = {
      {bar->themeButton(), "darkTheme"},      {bar->langButton("ja"), "language_ja"},
      {bar->langButton("en"), "language_en"}, {bar->langButton("zh"), "language_zh"},
      {bar->minimizeButton(), "minimize"},    {bar->maximizeButton(), "maximize"},
      {bar->closeButton(), "close"},          {home->connectionButton(), "connectAction"},
  };
  for (const char* lang : {"ja", "en", "zh"}) {
    setLocale(lang);
    for (auto [widget, key] : named) {
      EXPECT_EQ(widget->accessibleName(), t(key, lang)) << lang << " " << key;
      EXPECT_EQ(widget->toolTip(), t(key, lang)) << lang << " " << key;
    }
  }
  // The language is still "zh" from the last round. Now the theme, the window and the tunnel
  // change, and the three names must tell the new action: light theme, restore, disconnect.
  scope->themeModeProvider().toggle();
  window->setWindowState(Qt::WindowMaximized);
  publish(VpnStatus::connected, 5s);
  QTest::qWait(1);
  EXPECT_EQ(bar->themeButton()->accessibleName(), t("lightTheme", "zh"));
  EXPECT_EQ(bar->maximizeButton()->accessibleName(), t("restore", "zh"));
  EXPECT_EQ(home->connectionButton()->accessibleName(), t("disconnectAction", "zh"));
}

TEST_F(HomeScreenTest, ScrollBarFloatsOverTheMarginAndKeepsTheColumnCentred) {
  setProfile(8388);
  // The smallest window with both cards and a long error with a headline is too low for the
  // column, so that it has to scroll.
  window->resize(380, 600);
  home->resize(380, 600);
  publish(VpnStatus::connected, 5s,
          QStringLiteral("Exception: start tun2socks: the system cannot find the file specified"));
  QTest::qWait(1);
  QScrollBar* bar = home->scrollBar();
  ASSERT_TRUE(bar->isVisible());
  const QRect card(home->serverCard()->mapTo(home, QPoint()), home->serverCard()->size());
  EXPECT_NEAR(card.center().x(), home->width() / 2, 1);
  // The bar starts no further left than the card ends, and the card stays in the middle, so the
  // bar takes no width from the column.
  EXPECT_LE(card.right(), bar->geometry().left());  // over the margin, not over the card

  auto* viewport = home->findChild<QScrollArea*>()->viewport();
  const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
  // An angle of -120 is one notch of a common mouse wheel towards the user, which scrolls down.
  QWheelEvent wheel(at, viewport->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(viewport, &wheel);
  EXPECT_GT(bar->value(), 0);

  // Nothing to scroll in the error state of the smallest window when the message has no
  // headline: no bar at all. A headline's two more lines need the default window's height.
  publish(VpnStatus::disconnected, {},
          QStringLiteral("two lines of text, as a refused start of the proxy core gives them"));
  // The layout settles after the state has changed, so the test waits up to half a second for the
  // bar to go.
  EXPECT_TRUE(waitUntil([&] { return !bar->isVisible(); }, 500));
  publish(VpnStatus::disconnected, {},
          QStringLiteral("Exception: two lines of text, as a refused "
                         "start of the proxy core gives"));
  // The headline needs more height than the smallest window has, so this half is checked at the
  // default size.
  window->resize(420, 680);
  home->resize(420, 680);
  EXPECT_TRUE(waitUntil([&] { return !bar->isVisible(); }, 500));
}

TEST_F(HomeScreenTest, ErrorIconSitsOnTheMessagesFirstLine) {
  // One short message, one that wraps, and one without a headline. The second tells the first line
  // apart from the middle of the box, which would be the same place for a single line.
  for (const char* message : {"Exception: one line",
                              "Exception: a message long enough to take "
                              "two lines in the error box of the window",
                              "an error the app does not know"}) {
    publish(VpnStatus::disconnected, {}, QString::fromLatin1(message));
    QTest::qWait(1);
    // The headline's first line when there is one, else the message's.
    QLabel* text = home->errorHeadlineLabel()->isVisibleTo(home) ? home->errorHeadlineLabel()
                                                                 : home->errorLabel();
    // The middle of the first line is the top of the text plus half the height of its font,
    // however many lines follow.
    const int firstLine = text->mapTo(home, text->contentsRect().topLeft()).y() +
                          QFontMetrics(text->font()).height() / 2;
    auto centre = [this](QWidget* w) { return w->mapTo(home, w->rect().center()).y(); };
    // value(0) gives null for an empty list, so a box without an icon fails the next check instead
    // of crashing.
    const auto* icon = home->errorBox()->findChildren<IconView*>().value(0);
    ASSERT_NE(icon, nullptr);
    EXPECT_NEAR(centre(const_cast<IconView*>(icon)), firstLine, 1) << message;
    // The cross keeps to the same line as the icon, so it does not sink when the message gets
    // longer.
    EXPECT_NEAR(centre(home->errorCloseButton()), firstLine, 1) << message;
  }
}

}  // namespace
}  // namespace tessaril::app
