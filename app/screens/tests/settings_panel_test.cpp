/*
 * Drives the settings panel with mouse and key events and compares what a row shows with what the
 * scope's notifier holds and what storage returns. The fixture opens a panel on the inherited
 * window and scope, and the tests reach its rows through accessors. The tests of stored choices
 * close the panel, drop the scope and build another from the same options, which stands for a new
 * run. A local TCP server answers the scope's IPC client where row visibility depends on
 * capabilities. Effects that arrive through the event loop are waited for before they are checked.
 */
#include "screens/settings_panel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>

#include "screens/widgets/focus_ring.h"
#include "screens/widgets/surfaces.h"
#include "ui_fixture.h"

namespace tessaril::app {
namespace {

using testing::ScopeTest;
using testing::waitUntil;

class SettingsPanelTest : public ScopeTest {
 protected:
  // The pointer is not the caller's to delete, and it dangles once a closed panel has been
  // destroyed. Tests that wait for the closing hold it in a QPointer instead.
  SettingsPanel* open() {
    window->show();
    SettingsOptions o;
    o.website = QUrl("https://site.example");
    o.contact = QUrl("https://site.example/contact/");
    // Records the address instead of launching a browser, so the clicks can be compared by value
    // and by order.
    o.openUrl = [this](const QUrl& url) { opened << url; };
    auto* p = new SettingsPanel(*scope, window.get(), o);
    p->open();
    return p;
  }
  QList<QUrl> opened;
};

TEST(SettingsOptions, ContactPageIsTheWebsiteWithContactPath) {
  const SettingsOptions o;
  // Holds only while the default website has no trailing slash; with one, the joined text would
  // contain "//contact/".
  EXPECT_EQ(o.contact.toString(), o.website.toString() + "/contact/");
}

TEST_F(SettingsPanelTest, ItemsWithoutAProfileFollowTheLanguage) {
  setLocale("en");
  SettingsPanel* p = open();
  // isVisibleTo(p) asks whether the row would show if the panel does, so the answer does not
  // depend on the state of the window around it.
  EXPECT_FALSE(p->deleteItem()->isVisibleTo(p));
  EXPECT_EQ(p->titleLabel()->text(), "Settings");
  EXPECT_EQ(p->websiteItem()->text(), "Website");
  EXPECT_EQ(p->contactItem()->text(), "Contact Us");
  EXPECT_EQ(p->uninstallItem()->text(), "Uninstall Service");
  EXPECT_EQ(p->versionLabel()->text(), "Tessaril VPN v1.0.0");
  // The panel stays open here, so the checks below need the existing rows to change their text in
  // place.
  setLocale("zh");
  EXPECT_EQ(p->websiteItem()->text(), QString::fromUtf8("网站"));
  EXPECT_EQ(p->versionLabel()->text(), "Tessaril VPN v1.0.0");
  EXPECT_EQ(p->uninstallItem()->foreground(), AppTheme::light().greyText);

  QTest::mouseClick(p->websiteItem(), Qt::LeftButton);
  QTest::mouseClick(p->contactItem(), Qt::LeftButton);
  // Nothing waits between the clicks and this comparison, so the opener has to run while the click
  // is being handled.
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
  // Reads storage itself, not the notifier. A missing value counts as true, so only a false result
  // proves that something was written.
  auto stored = [&] {
    return QCoro::waitFor(scope->storageProvider().loadSwitch(StorageService::kAutoReconnect))
        .value_or(true);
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
  // The sequence is on, click to off, Space to on, Return to off. Ending on the value that differs
  // from the default is what gives the check of the next run its meaning.
  QTest::keyClick(item, Qt::Key_Return);
  EXPECT_FALSE(stored());
  setLocale("ja");
  EXPECT_EQ(item->text(), QString::fromUtf8("自動的に再接続"));
  // The panel was built on a reference to the scope, so it is closed before the scope is
  // destroyed.
  p->close();

  // A new run shows what was stored.
  scope.reset();
  scope = std::make_unique<ProviderScope>(options);
  // Asking for the notifier and then running the event loop for 20 ms gives the stored value time
  // to arrive before the panel opens.
  scope->autoReconnectProvider();
  QTest::qWait(20);
  EXPECT_FALSE(open()->autoReconnectItem()->isChecked());
}

// "Block IPv6 while connected" (on at first) and "Kill switch" (off at first, with a line under
// its title saying what it blocks) follow "Reconnect automatically", in that order for the
// keyboard too, and keep their choices for the next run.
TEST_F(SettingsPanelTest, IpAndKillSwitchesStoreTheirChoices) {
  setLocale("en");
  SettingsPanel* p = open();
  const QList<QWidget*> chain = p->focusChain();
  const qsizetype first = chain.indexOf(p->autoReconnectItem());
  ASSERT_GE(first, 0);
  // Comparing a slice of three proves that the rows are neighbours as well as in order. The
  // assertion before it is needed because indexOf gives -1 for a row that is not in the chain.
  EXPECT_EQ(chain.mid(first, 3),
            (QList<QWidget*>{p->autoReconnectItem(), p->blockIpv6Item(), p->killSwitchItem()}));
  EXPECT_TRUE(p->blockIpv6Item()->subtitle().isEmpty());
  // 44 is the height of a row without a subtitle, and the measure that the kill switch row has to
  // exceed below.
  EXPECT_EQ(p->blockIpv6Item()->height(), 44);
  EXPECT_EQ(p->killSwitchItem()->subtitle(),
            "Blocks all internet traffic outside the VPN, also while it connects or reconnects.");
  // The line wraps inside the row, which grows to hold it.
  EXPECT_GT(p->killSwitchItem()->height(), 44);
  EXPECT_EQ(p->killSwitchItem()->height(),
            p->killSwitchItem()->heightForWidth(p->killSwitchItem()->width()));

  // The entries point into this panel and this scope, so the table must not be used after the
  // close and reset further down.
  struct Case {
    ListItem* item;
    SwitchNotifier& holder;
    StorageService::Switch stored;
    bool initial;
    const char* en;
    const char* ja;
  } const cases[] = {
      {p->blockIpv6Item(), scope->blockIpv6Provider(), StorageService::kBlockIpv6, true,
       "Block IPv6 while connected", "接続中はIPv6をブロック"},
      {p->killSwitchItem(), scope->killSwitchProvider(), StorageService::kKillSwitch, false,
       "Kill switch", "キルスイッチ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.en);
    setLocale("en");
    ASSERT_TRUE(c.item->isVisibleTo(p));
    EXPECT_EQ(c.item->text(), c.en);
    EXPECT_TRUE(c.item->isCheckable());
    EXPECT_EQ(c.item->isChecked(), c.initial);
    // A missing value reads as the initial one, so the comparisons with !c.initial are those that
    // prove a write.
    auto stored = [&] {
      return QCoro::waitFor(scope->storageProvider().loadSwitch(c.stored)).value_or(c.initial);
    };
    QTest::mouseClick(c.item, Qt::LeftButton);
    EXPECT_EQ(c.item->isChecked(), !c.initial);
    EXPECT_EQ(c.holder.value(), !c.initial);
    EXPECT_EQ(stored(), !c.initial);
    EXPECT_TRUE(p->isVisible());
    // Reached by Tab, it shows the focus ring and flips by Space and Enter.
    c.item->setFocus(Qt::TabFocusReason);
    // The last input was a mouse click, so a key that flips nothing is sent before the ring is
    // checked. Had Shift toggled the row, the Space check below would find the opposite value.
    QTest::keyClick(c.item, Qt::Key_Shift);
    EXPECT_TRUE(focusRingShown(c.item));
    QTest::keyClick(c.item, Qt::Key_Space);
    EXPECT_EQ(stored(), c.initial);
    // Both rows end on the opposite of their initial value: IPv6 goes on, off, on, off and the
    // kill switch off, on, off, on. The next run therefore expects false and true.
    QTest::keyClick(c.item, Qt::Key_Return);
    EXPECT_EQ(stored(), !c.initial);
    setLocale("ja");
    EXPECT_EQ(c.item->text(), QString::fromUtf8(c.ja));
  }
  EXPECT_EQ(
      p->killSwitchItem()->subtitle(),
      QString::fromUtf8("VPNを通らない通信をすべて遮断します。接続中や再接続中も遮断します。"));
  p->close();

  // A new run shows what was stored.
  scope.reset();
  scope = std::make_unique<ProviderScope>(options);
  scope->blockIpv6Provider();
  scope->killSwitchProvider();
  QTest::qWait(20);
  SettingsPanel* again = open();
  EXPECT_FALSE(again->blockIpv6Item()->isChecked());
  EXPECT_TRUE(again->killSwitchItem()->isChecked());
}

// A control channel stand-in: each connection's status request is answered "disconnected", its
// capabilities request with `capabilities` (the members after "type" and "id").
class FakeService : public QTcpServer {
 public:
  explicit FakeService(QByteArray capabilities) : _capabilities(std::move(capabilities)) {
    // Port 0 lets the system pick a free port, which the test then reads from serverPort().
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      // One signal may stand for several waiting connections, so the queue is drained until it
      // returns null.
      while (QTcpSocket* peer = nextPendingConnection()) {
        connect(peer, &QTcpSocket::readyRead, peer, [this, peer] {
          // TCP keeps no message borders: one readyRead can bring half a line or several. A
          // partial line stays buffered until its newline arrives, and each full line is one
          // request.
          while (peer->canReadLine()) {
            const QJsonObject request = QJsonDocument::fromJson(peer->readLine()).object();
            const QByteArray id = request.value("id").toString().toUtf8();
            const QByteArray rest = request.value("type") == QJsonValue("capabilities")
                                        ? _capabilities
                                        : R"("success":true,"vpn_state":"disconnected")";
            // The id is echoed so that the reply can be matched to its request. With id "7" and
            // the "one" case below, the line is
            // {"type":"response","id":"7","success":true,"capabilities":["kill_switch"]}. The
            // stored members therefore carry no outer braces and no leading comma.
            peer->write(R"({"type":"response","id":")" + id + R"(",)" + rest + "}\n");
          }
        });
      }
    });
  }

 private:
  QByteArray _capabilities;
};

// The switches show only while the service understands them; before it said, they all show.
TEST_F(SettingsPanelTest, SwitchesTheServiceDoesNotUnderstandAreHidden) {
  struct Case {
    const char* name;
    QByteArray capabilities;
    bool autoReconnect, blockIpv6, killSwitch;
  } const cases[] = {
      {"all three",
       R"("success":true,"capabilities":["auto_reconnect","block_ipv6","kill_switch"])", true, true,
       true},
      {"one", R"("success":true,"capabilities":["kill_switch"])", false, false, true},
      {"a service from before the request",
       R"("success":false,"error":"unknown command: capabilities")", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass has its own server and port, which is why the options are changed and the scope
    // rebuilt below.
    FakeService service(c.capabilities);
    // The window goes before the scope, because the panel opened on it in the previous pass refers
    // to that scope.
    window.reset();
    scope.reset();
    options.ipc.port = service.serverPort();
    scope = std::make_unique<ProviderScope>(options);
    window = std::make_unique<QWidget>();
    window->resize(420, 680);
    SettingsPanel* p = open();
    ListItem* const items[] = {p->autoReconnectItem(), p->blockIpv6Item(), p->killSwitchItem()};
    for (ListItem* item : items) EXPECT_TRUE(item->isVisibleTo(p)) << item->text().toStdString();
    const int before = p->body()->height();

    // Client and server share this thread, so the wait has to keep the event loop running for the
    // server to answer at all.
    ASSERT_TRUE(QCoro::waitFor(scope->serviceIpcProvider().connect()));
    const bool shown[] = {c.autoReconnect, c.blockIpv6, c.killSwitch};
    ASSERT_TRUE(waitUntil([&] {
      for (int i = 0; i < 3; ++i) {
        if (items[i]->isVisibleTo(p) != shown[i]) return false;
      }
      return true;
    }));
    // In the "all three" case the condition above is already true before any reply. The extra time
    // lets the reply arrive, and the second check catches rows that change late.
    QTest::qWait(20);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(items[i]->isVisibleTo(p), shown[i]) << i;
    // The panel fits what is left; the app's own switches ("Connect on start" everywhere) keep
    // the switches' divider.
    if (!c.autoReconnect) {
      // In this table, auto_reconnect is missing only where at least two rows are hidden. With all
      // three supported nothing is hidden, so the height need not shrink.
      EXPECT_LT(p->body()->height(), before);
    }
    EXPECT_TRUE(p->connectOnStartItem()->isVisibleTo(p));
    int dividers = 0;
    // Each visible divider adds 1 and each hidden one 0. The total must be 3 even when all three
    // service switches are hidden.
    for (Divider* d : p->body()->findChildren<Divider*>()) dividers += d->isVisibleTo(p);
    EXPECT_EQ(dividers, 3);
    p->close();
  }
}

// In a window too short for every row, no row is squeezed below the height its text needs: the
// rows scroll under the header, and the keyboard's focus brings the row it lands on into view.
TEST_F(SettingsPanelTest, RowsScrollInAShortWindowAndFollowTheFocus) {
  setLocale("ja");
  window->resize(380, 420);
  SettingsPanel* p = open();
  QTest::qWait(20);
  SheetScrollArea* scroll = p->scrollArea();
  ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
  EXPECT_LE(p->body()->geometry().bottom(), window->height());
  ListItem* kill = p->killSwitchItem();
  ASSERT_TRUE(kill->isVisibleTo(p));
  EXPECT_GE(kill->height(), kill->heightForWidth(kill->width()));
  EXPECT_GT(kill->height(), p->autoReconnectItem()->height());  // its hint has a line of its own
  EXPECT_EQ(p->desktopHeading()->text(), QString::fromUtf8("デスクトップ"));
  EXPECT_TRUE(p->desktopHeading()->isVisibleTo(p));
  EXPECT_GT(p->desktopHeading()->height(), p->desktopHeading()->fontMetrics().height());

  const auto shown = [&](QWidget* w) {
    // The row's rectangle is moved into viewport coordinates and must fit completely, so a
    // half-visible row counts as not shown.
    const QRect inView(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
    return scroll->viewport()->rect().contains(inView);
  };
  // If the row were in view from the start, the check after tabbing would prove nothing about
  // scrolling.
  ASSERT_FALSE(shown(p->uninstallItem()));
  // The focus widget is read again on each turn because Tab moves it. The limit of 20 ends the
  // loop if the focus never reaches the row.
  for (int i = 0; i < 20 && QApplication::focusWidget() != p->uninstallItem(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  ASSERT_EQ(QApplication::focusWidget(), p->uninstallItem());
  EXPECT_TRUE(shown(p->uninstallItem()));
  // Copied now, since the row belongs to the panel that is about to close.
  const int rowWidth = kill->width();
  p->close();

  // The bar takes the rows' margin, not their width: a window tall enough gives the same rows.
  window->resize(380, 900);
  // Only the window's height differs from the first panel, so a different row width could come
  // only from the scroll bar.
  p = open();
  QTest::qWait(20);
  EXPECT_EQ(p->scrollArea()->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(p->killSwitchItem()->width(), rowWidth);
  p->close();
}

TEST_F(SettingsPanelTest, InvalidProfileHasNoDeleteItem) {
  // A profile set with 0 leaves the delete row hidden, just as having none does; the next test
  // uses 8388 to get a visible row.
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
  // QPointer becomes null when the object is destroyed, so this proves more than that the panel
  // was hidden. The profile's removal is awaited separately, as the panel's end does not prove it.
  ASSERT_TRUE(waitUntil([&] { return p.isNull(); }));
  ASSERT_TRUE(waitUntil([&] { return scope->profileProvider().value() == nullptr; }));
}

TEST_F(SettingsPanelTest, UninstallClosesWhateverItsOutcome) {
  QPointer<SettingsPanel> p = open();
  QTest::mouseClick(p->uninstallItem(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return p.isNull(); }));
  // Shows that the click reached the runner, so the panel did not merely close.
  EXPECT_FALSE(runner.programs.isEmpty());
}

TEST_F(SettingsPanelTest, ClickOutsideCloses) {
  QPointer<SettingsPanel> p = open();
  // The point is in the panel's own coordinates, near its top left corner and away from the body
  // that holds the rows.
  QTest::mouseClick(p, Qt::LeftButton, {}, QPoint(2, 2));
  ASSERT_TRUE(waitUntil([&] { return p.isNull(); }));
}

}  // namespace
}  // namespace tessaril::app
