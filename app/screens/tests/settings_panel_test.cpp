#include "screens/settings_panel.h"

#include <QLabel>

#include "ui_fixture.h"

namespace tessaril::app {
namespace {

using testing::ScopeTest;
using testing::waitUntil;

class SettingsPanelTest : public ScopeTest {
 protected:
  SettingsPanel* open() {
    window->show();
    SettingsOptions o;
    o.website = QUrl("https://site.example");
    o.contact = QUrl("https://site.example/contact/");
    o.openUrl = [this](const QUrl& url) { opened << url; };
    auto* p = new SettingsPanel(*scope, window.get(), o);
    p->open();
    return p;
  }
  QList<QUrl> opened;
};

TEST(SettingsOptions, ContactPageIsTheWebsiteWithContactPath) {
  const SettingsOptions o;
  EXPECT_EQ(o.contact.toString(), o.website.toString() + "/contact/");
}

TEST_F(SettingsPanelTest, ItemsWithoutAProfileFollowTheLanguage) {
  setLocale("en");
  SettingsPanel* p = open();
  EXPECT_FALSE(p->deleteItem()->isVisibleTo(p));
  EXPECT_EQ(p->titleLabel()->text(), "Settings");
  EXPECT_EQ(p->websiteItem()->text(), "Website");
  EXPECT_EQ(p->contactItem()->text(), "Contact Us");
  EXPECT_EQ(p->uninstallItem()->text(), "Uninstall Service");
  EXPECT_EQ(p->versionLabel()->text(), "Tessaril VPN v1.0.0");
  setLocale("zh");
  EXPECT_EQ(p->websiteItem()->text(), QString::fromUtf8("网站"));
  EXPECT_EQ(p->versionLabel()->text(), "Tessaril VPN v1.0.0");
  EXPECT_EQ(p->uninstallItem()->foreground(), AppTheme::light().greyText);

  QTest::mouseClick(p->websiteItem(), Qt::LeftButton);
  QTest::mouseClick(p->contactItem(), Qt::LeftButton);
  EXPECT_EQ(opened,
            QList<QUrl>({QUrl("https://site.example"), QUrl("https://site.example/contact/")}));
  EXPECT_TRUE(p->isVisible());
}

// "Reconnect automatically": on at first, flipped by a click or by Space, kept for the next run.
TEST_F(SettingsPanelTest, ReconnectSwitchStoresTheChoice) {
  setLocale("en");
  SettingsPanel* p = open();
  ListItem* item = p->autoReconnectItem();
  ASSERT_TRUE(item->isVisibleTo(p));
  EXPECT_EQ(item->text(), "Reconnect automatically");
  EXPECT_TRUE(item->isCheckable());
  EXPECT_TRUE(item->isChecked());
  auto stored = [&] {
    return QCoro::waitFor(scope->storageProvider().loadAutoReconnect()).value_or(true);
  };

  QTest::mouseClick(item, Qt::LeftButton);
  EXPECT_FALSE(item->isChecked());
  EXPECT_FALSE(scope->autoReconnectProvider().value());
  EXPECT_FALSE(stored());
  EXPECT_TRUE(p->isVisible());
  item->setFocus(Qt::TabFocusReason);
  QTest::keyClick(item, Qt::Key_Space);
  EXPECT_TRUE(item->isChecked());
  EXPECT_TRUE(stored());
  QTest::keyClick(item, Qt::Key_Return);
  EXPECT_FALSE(stored());
  setLocale("ja");
  EXPECT_EQ(item->text(), QString::fromUtf8("自動的に再接続"));
  p->close();

  // A new run shows what was stored.
  scope.reset();
  scope = std::make_unique<ProviderScope>(options);
  scope->autoReconnectProvider();
  QTest::qWait(20);
  EXPECT_FALSE(open()->autoReconnectItem()->isChecked());
}

TEST_F(SettingsPanelTest, InvalidProfileHasNoDeleteItem) {
  setProfile(0);
  SettingsPanel* p = open();
  EXPECT_FALSE(p->deleteItem()->isVisibleTo(p));
}

TEST_F(SettingsPanelTest, DeleteRemovesTheProfileAndCloses) {
  setProfile(8388);
  setLocale("en");
  QPointer<SettingsPanel> p = open();
  ASSERT_TRUE(p->deleteItem()->isVisibleTo(p));
  EXPECT_EQ(p->deleteItem()->text(), "Delete Profile");
  EXPECT_EQ(p->deleteItem()->foreground(), QColor(0xDC, 0x26, 0x26));
  QTest::mouseClick(p->deleteItem(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return p.isNull(); }));
  ASSERT_TRUE(waitUntil([&] { return scope->profileProvider().value() == nullptr; }));
}

TEST_F(SettingsPanelTest, UninstallClosesWhateverItsOutcome) {
  QPointer<SettingsPanel> p = open();
  QTest::mouseClick(p->uninstallItem(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return p.isNull(); }));
  EXPECT_FALSE(runner.programs.isEmpty());
}

TEST_F(SettingsPanelTest, ClickOutsideCloses) {
  QPointer<SettingsPanel> p = open();
  QTest::mouseClick(p, Qt::LeftButton, {}, QPoint(2, 2));
  ASSERT_TRUE(waitUntil([&] { return p.isNull(); }));
}

}  // namespace
}  // namespace tessaril::app
