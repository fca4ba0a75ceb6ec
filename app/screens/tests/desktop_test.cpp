// The app on the desktop: the notification-area icon's texts and notices, closing to it, the
// settings that only some desktops offer, and the connect on start.

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/l10n.h"
#include "platform/desktop_session.h"
#include "screens/settings_panel.h"
#include "screens/tray_menu.h"
#include "tray.h"
#include "ui_fixture.h"
#include "window.h"

namespace tessaril::app {
namespace {

using namespace std::chrono_literals;
using namespace fixed_colors;
using testing::ScopeTest;
using testing::waitUntil;

// Callers leave out what they don't need: the defaults mean no time, no error and no repair. In
// the rows below an empty {} for the third argument is an absent error, not an error with empty
// text.
VpnConnectionState state(VpnStatus status, std::chrono::microseconds duration = {},
                         std::optional<QString> error = std::nullopt,
                         VpnHealing healing = VpnHealing::none) {
  return VpnConnectionState(status, duration, std::move(error), healing);
}

// trayContent is a plain function of state, readiness and language, so the table needs neither a
// tray nor a scope. The ready flag changes only the action; the texts and the colour come from the
// state.
TEST(TrayContent, EachStateInEachLanguage) {
  struct Case {
    const char* what;
    VpnConnectionState state;
    bool ready;
    QString stateText, toggle;
    ConnectionAction action;
    QColor color;
    QString toolTip;
  };
  // 3723 s is 1 h, 2 min and 3 s, shown as 01:02:03. Three different digits would reveal swapped
  // places.
  const auto hour = std::chrono::microseconds(3723s);
  // Rows worth knowing before a change: without a ready profile the action is none even while the
  // toggle reads "Disconnect"; "reconnecting" carries an hour, yet its tooltip shows no time;
  // "disconnecting" already offers to connect; an error turns the icon red but its message stays
  // out of the tooltip.
  const Case cases[] = {
      {"no profile", state(VpnStatus::disconnected), false, "Disconnected", "Connect",
       ConnectionAction::none, kGrey, "Tessaril VPN\nDisconnected"},
      {"ready", state(VpnStatus::disconnected), true, "Disconnected", "Connect",
       ConnectionAction::connect, kAccent, "Tessaril VPN\nDisconnected"},
      {"connecting", state(VpnStatus::connecting), true, "Connecting...", "Disconnect",
       ConnectionAction::disconnect, kOrange, "Tessaril VPN\nConnecting..."},
      {"connected", state(VpnStatus::connected, hour), true, "Connected", "Disconnect",
       ConnectionAction::disconnect, kGreen, "Tessaril VPN\nConnected · 01:02:03"},
      {"connected, profile deleted", state(VpnStatus::connected, hour), false, "Connected",
       "Disconnect", ConnectionAction::none, kGreen, "Tessaril VPN\nConnected · 01:02:03"},
      {"reconnecting", state(VpnStatus::connecting, hour, {}, VpnHealing::reconnecting), true,
       "Reconnecting…", "Disconnect", ConnectionAction::disconnect, kOrange,
       "Tessaril VPN\nReconnecting…"},
      {"waiting", state(VpnStatus::connecting, {}, {}, VpnHealing::waitingForNetwork), true,
       "Waiting for network…", "Disconnect", ConnectionAction::disconnect, kOrange,
       "Tessaril VPN\nWaiting for network…"},
      {"disconnecting", state(VpnStatus::disconnecting), true, "Disconnecting...", "Connect",
       ConnectionAction::connect, kOrange, "Tessaril VPN\nDisconnecting..."},
      {"error", state(VpnStatus::disconnected, {}, QStringLiteral("proxy core exited")), true,
       "Disconnected", "Connect", ConnectionAction::connect, kRed, "Tessaril VPN\nDisconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TrayContent en = trayContent(c.state, c.ready, "en");
    EXPECT_EQ(en.state, c.stateText);
    EXPECT_EQ(en.toggle, c.toggle);
    EXPECT_EQ(en.action, c.action);
    EXPECT_EQ(en.color, c.color);
    EXPECT_EQ(en.toolTip, c.toolTip);
    EXPECT_EQ(en.show, "Show Tessaril VPN");
    EXPECT_EQ(en.quit, "Quit");
    // The same items in the other languages, each text their own (no English, no bare keys).
    for (const char* lang : {"ja", "zh"}) {
      SCOPED_TRACE(lang);
      const TrayContent other = trayContent(c.state, c.ready, lang);
      EXPECT_EQ(other.action, en.action);
      EXPECT_EQ(other.color, en.color);
      // The first tooltip line is the same in every tested language. The check covers only the
      // beginning because the connected state appends its time.
      EXPECT_TRUE(other.toolTip.startsWith("Tessaril VPN\n" + other.state));
      // The time has to be in both languages or in neither, so the rows without it need no
      // expectation of their own here.
      EXPECT_EQ(other.toolTip.contains("01:02:03"), en.toolTip.contains("01:02:03"));
      for (auto [mine, english] : {std::pair{other.state, en.state},
                                   {other.toggle, en.toggle},
                                   {other.show, en.show},
                                   {other.quit, en.quit}}) {
        EXPECT_FALSE(mine.isEmpty());
        // A text missing its translation would most likely come back as the English one, so being
        // equal to it fails.
        EXPECT_NE(mine, english);
      }
    }
  }
}

// trayNotice compares the state before with the state after. Leaving a tunnel that was up or under
// repair for an error or a stop gives "lost", entering a repair gives "dropped", and getting up
// from a repair gives "again". Steps out of a plain connecting or disconnecting state stay silent,
// because the user started them.
TEST(TrayNotice, OnlyForChangesTheUserDidNotAskFor) {
  // The four states are named because rows use them on either side: up is where "dropped" begins
  // and where "repaired" ends.
  const auto up = state(VpnStatus::connected, 5s);
  const auto healing = state(VpnStatus::connecting, 5s, {}, VpnHealing::reconnecting);
  const auto waiting = state(VpnStatus::connecting, 5s, {}, VpnHealing::waitingForNetwork);
  const auto dropped = state(VpnStatus::disconnected, {}, QStringLiteral("proxy core exited"));
  struct Case {
    const char* what;
    VpnConnectionState before, after;
    std::optional<QString> text;
  };
  // "dropped during repair" and "user's connect fails" both go from connecting to disconnected;
  // only the healing value of the state before tells them apart. An error in the state after
  // becomes a second line of the text, and without one the sentence stands alone.
  const Case cases[] = {
      {"dropped", up, dropped, "The VPN connection was lost.\nproxy core exited"},
      {"dropped during repair", healing, state(VpnStatus::disconnected),
       "The VPN connection was lost."},
      {"repair starts", up, healing, "The VPN connection dropped. Reconnecting…"},
      {"repair waits on", up, waiting, "The VPN connection dropped. Reconnecting…"},
      {"repair goes on", healing, waiting, std::nullopt},
      {"repaired", waiting, up, "The VPN is connected again."},
      {"user disconnects", up, state(VpnStatus::disconnecting), std::nullopt},
      {"user's disconnect ends", state(VpnStatus::disconnecting), state(VpnStatus::disconnected),
       std::nullopt},
      {"user's connect fails", state(VpnStatus::connecting), dropped, std::nullopt},
      {"user's connect succeeds", state(VpnStatus::connecting), up, std::nullopt},
      {"time goes on", up, state(VpnStatus::connected, 6s), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto notice = trayNotice(c.before, c.after, "en");
    // A fatal check, since the lines below read both optionals once one of them is known to hold a
    // value.
    ASSERT_EQ(notice.has_value(), c.text.has_value());
    if (!notice) continue;
    EXPECT_EQ(notice->title, "Tessaril VPN");
    EXPECT_EQ(notice->text, *c.text);
    for (const char* lang : {"ja", "zh"}) {
      const auto other = trayNotice(c.before, c.after, lang);
      ASSERT_TRUE(other.has_value());
      // Only the text is compared: the title is the product name, and the error line under the
      // sentence is not translated either.
      EXPECT_NE(other->text, notice->text) << lang;
    }
  }
}

// Answers the gateway question as the system's PowerShell would.
class GatewayRunner : public platform::ProcessRunner {
 public:
  // Both arguments are unnamed because they play no part: any command run through this object
  // succeeds with the same single line. It ends in CR LF, as Windows tools print it, so the reader
  // has to trim it.
  QCoro::Task<Expected<platform::ProcessResult>> run(QString, QStringList) override {
    co_return platform::ProcessResult{0, QByteArrayLiteral("192.0.2.1\r\n")};
  }
};

class DesktopTest : public ScopeTest {
 protected:
  // The gate's checks answer "the service runs" without asking anyone.
  static GateBackend runningService(ProviderScope& scope) {
    // Starts from the scope's own backend and replaces one function, so the other steps, the
    // connection to the control channel among them, stay what fromScope made them.
    GateBackend backend = GateBackend::fromScope(scope);
    // The lambda captures nothing, so the coroutine depends on no closure that could be gone
    // before it ends.
    backend.ensureReady = []() -> QCoro::Task<Expected<bool>> { co_return true; };
    return backend;
  }
};

// One tray lives through the whole test, and each part starts from the state the part before it
// left. The order of the publish calls therefore matters, above all for the count of notices.
TEST_F(DesktopTest, TrayFollowsStateAndLanguageAndActsAsTheButton) {
  setProfile(8388);
  setLocale("en");
  Tray tray(*scope);
  TrayMenu* menu = tray.menu();
  EXPECT_EQ(menu->stateAction()->text(), "Disconnected");
  // The state row is there to be read, not to be clicked, so it stays disabled while the toggle
  // below it can be used.
  EXPECT_FALSE(menu->stateAction()->isEnabled());
  EXPECT_TRUE(menu->toggleAction()->isEnabled());
  EXPECT_EQ(tray.icon()->toolTip(), "Tessaril VPN\nDisconnected");
  publish(VpnStatus::connected, 61s);
  EXPECT_EQ(menu->toggleAction()->text(), "Disconnect");
  EXPECT_EQ(tray.icon()->toolTip(), "Tessaril VPN\nConnected · 00:01:01");
  // Changing the language alone must rewrite the texts; no new state is published in between.
  setLocale("zh");
  EXPECT_EQ(menu->stateAction()->text(), t("connected", "zh"));
  EXPECT_EQ(menu->quitAction()->text(), "退出");

  // Three events, two requests: a plain click on the icon and the menu item ask for the window,
  // while Context, the click that opens the menu, does not.
  QSignalSpy shows(&tray, &Tray::showRequested);
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  emit tray.icon()->activated(QSystemTrayIcon::Context);
  menu->showAction()->trigger();
  EXPECT_EQ(shows.count(), 2);

  // The spy starts while the tunnel is up. Of the four changes that follow, the start and the end
  // of the repair give a notice; disconnecting and disconnected are the user's own steps and give
  // none.
  QSignalSpy notices(&tray, &Tray::notified);
  publish(VpnStatus::connecting, 62s, std::nullopt, VpnHealing::reconnecting);
  publish(VpnStatus::connected, 63s);
  publish(VpnStatus::disconnecting);
  publish(VpnStatus::disconnected);
  ASSERT_EQ(notices.count(), 2);
  // The second argument of the signal is the notice's text, hence the index 1.
  EXPECT_EQ(notices[0][1].toString(), t("noticeReconnecting", "zh"));
  EXPECT_EQ(notices[1][1].toString(), t("noticeReconnected", "zh"));

  // The connect item does what the button does: here, it disconnects (the user's own: no notice).
  publish(VpnStatus::connected, 64s);
  // Collects the states the click causes. The disconnect runs on through the event loop, so the
  // test waits for the last state and then looks at the first one.
  QList<VpnStatus> seen;
  QObject::connect(&scope->connectionProvider(), &ConnectionNotifier::changed, &tray,
                   [&seen](const VpnConnectionStatePtr& s) { seen << s->status(); });
  menu->toggleAction()->trigger();
  ASSERT_TRUE(waitUntil([&] { return seen.contains(VpnStatus::disconnected); }));
  EXPECT_EQ(seen.first(), VpnStatus::disconnecting);
  // Still two: neither going up from a plain disconnected state nor the user's disconnect adds
  // one.
  EXPECT_EQ(notices.count(), 2);
}

// Hiding needs both the setting and a tray. The first close hides the window and explains that the
// app runs on; the flag that it was said is kept in the scope and in storage, so later closes are
// silent.
TEST_F(DesktopTest, CloseWithTheSettingHidesToTheTrayAndSaysSoOnce) {
  scope->closeToTrayProvider().set(true);
  TessarilApp app(*scope, runningService(*scope));
  // Gives the window a tray even where the desktop has no notification area, as in an offscreen
  // run.
  app.enableTray();
  QSignalSpy notices(app.tray(), &Tray::notified);
  // By default Qt ends the application on this signal, so a window that merely hides must not
  // cause it.
  QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
  app.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
  // close() returns false when the window refuses the close event. It does that here and hides
  // itself instead.
  EXPECT_FALSE(app.close());
  EXPECT_FALSE(app.isVisible());
  EXPECT_EQ(lastClosed.count(), 0);
  ASSERT_EQ(notices.count(), 1);
  // No language was set in this test, so the text is the Japanese one.
  EXPECT_EQ(notices[0][1].toString(), t("noticeKeepsRunning", "ja"));
  EXPECT_TRUE(scope->trayNoticeShownProvider().value());

  // The menu item has to bring back a hidden window, and it sets up the second close.
  app.tray()->menu()->showAction()->trigger();
  EXPECT_TRUE(app.isVisible());
  EXPECT_FALSE(app.close());
  EXPECT_EQ(notices.count(), 1);  // only the first time

  // Stored: the next run does not say it again.
  StorageService store(options.storage);
  // Reads through a second StorageService on the same storage, so the value comes from what was
  // stored and not from the scope's memory. waitFor runs the event loop until the load ends, and a
  // failed load counts as false and fails the test.
  EXPECT_EQ(QCoro::waitFor(store.loadSwitch(StorageService::kTrayNoticeShown)).value_or(false),
            true);
}

// Each round lacks one of the two conditions for hiding: first the setting is off with a tray
// present, then the setting is on without enableTray.
TEST_F(DesktopTest, CloseEndsAsBeforeWithoutTheSettingOrWithoutATray) {
  for (const bool setting : {false, true}) {
    SCOPED_TRACE(setting);
    scope->closeToTrayProvider().set(setting);
    TessarilApp app(*scope, runningService(*scope));
    if (!setting) app.enableTray();  // with the setting: a desktop without a notification area
    // After enableTray there must be a tray in any case. Without that call there is one exactly
    // where the system offers a notification area.
    ASSERT_EQ(app.tray() != nullptr, !setting || QSystemTrayIcon::isSystemTrayAvailable());
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    // True means the close event was accepted, so this is an ordinary close.
    EXPECT_TRUE(app.close());
    EXPECT_FALSE(app.isVisible());
  }
}

TEST_F(DesktopTest, StartAtSignInStaysInTheTrayOrMinimised) {
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray);
    TessarilApp app(*scope, runningService(*scope));
    if (tray) app.enableTray();
    // The flag tells whether the app was started at sign-in. With it the window stays hidden if
    // there is a tray, and starts minimised otherwise, so that the user can still reach it.
    showAtStart(app, true);
    QTest::qWait(20);
    // Asks the app and not the loop variable: on a desktop with a notification area the second
    // round may have a tray too.
    if (app.tray() != nullptr) {
      EXPECT_FALSE(app.isVisible());
      app.tray()->menu()->showAction()->trigger();  // the icon brings it
      EXPECT_TRUE(app.isVisible());
    } else {
      EXPECT_TRUE(app.isMinimized());
    }
  }
  // Without the flag the window opens normally.
  TessarilApp app(*scope, runningService(*scope));
  showAtStart(app, false);
  EXPECT_TRUE(app.isVisible());
  EXPECT_FALSE(app.isMinimized());
}

TEST_F(DesktopTest, SettingsOfferOnlyWhatThisDesktopCanDo) {
  setLocale("en");
  // The window is the host and deletes the panel with itself.
  auto* panel = new SettingsPanel(*scope, window.get());
  window->show();
  panel->open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  // The offscreen test desktop has no notification area; only Windows has the Run key.
  EXPECT_EQ(panel->closeToTrayItem()->isVisibleTo(panel), QSystemTrayIcon::isSystemTrayAvailable());
  // isVisibleTo tells whether the row itself is hidden, whatever the state of the windows around
  // it.
  EXPECT_EQ(panel->startWithWindowsItem()->isVisibleTo(panel), platform::startupEntrySupported());
  ASSERT_TRUE(panel->connectOnStartItem()->isVisibleTo(panel));
  EXPECT_EQ(panel->connectOnStartItem()->text(), "Connect on start");
  EXPECT_FALSE(panel->connectOnStartItem()->isChecked());
  // The switch takes effect at once; there is no separate step to apply it.
  panel->connectOnStartItem()->click();
  EXPECT_TRUE(scope->connectOnStartProvider().value());
  setLocale("ja");
  EXPECT_EQ(panel->connectOnStartItem()->text(), t("connectOnStart", "ja"));
  // This row's text must follow the language too, even on a desktop where the row is hidden.
  EXPECT_EQ(panel->closeToTrayItem()->text(), t("closeToTray", "ja"));
}

// A control server that answers "status" with `tunnel` and counts the connect requests.
class StatusService : public QObject {
 public:
  // Port 0 lets the system choose a free port, which the tests then read from the server. The
  // failed-listen check is an EXPECT because ASSERT macros return from the function and cannot be
  // used in a constructor.
  explicit StatusService(QString tunnel) : _tunnel(std::move(tunnel)) {
    connect(&server, &QTcpServer::newConnection, this, [this] {
      // One signal may stand for several waiting connections, so the loop takes them until none is
      // left.
      while (QTcpSocket* peer = server.nextPendingConnection()) {
        connect(peer, &QTcpSocket::readyRead, this, [this, peer] { _read(peer); });
      }
    });
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  }
  QTcpServer server;
  int connects = 0;
  int statusAnswers = 0;
  int statsAsked = 0;

 private:
  // Messages are single JSON objects, one to a line. A line that has arrived only in part stays in
  // the socket until its end comes with a later readyRead.
  void _read(QTcpSocket* peer) {
    while (peer->canReadLine()) {
      const QJsonObject request = QJsonDocument::fromJson(peer->readLine()).object();
      const QString type = request.value("type").toString();
      if (type == "connect") ++connects;  // left unanswered: the test ends before it matters
      // The id of the request goes back in the answer, so that the client can match the two.
      QJsonObject answer{{"type", "response"}, {"id", request.value("id")}, {"success", true}};
      if (type == "stats") {
        // A megabyte down and a kilobyte up between two questions.
        ++statsAsked;
        // The totals grow by a fixed step with each question: 1 MB, 2 MB, 3 MB received. A rate is
        // the difference of two totals, so it stays even.
        answer["bytes_received"] = statsAsked * 1024.0 * 1024.0;
        answer["bytes_sent"] = statsAsked * 1024.0;
        peer->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
        continue;
      }
      if (type != "status") continue;
      answer["vpn_state"] = _tunnel;
      peer->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
      // Counted after the write, so a test that waits for this number knows the answer has been
      // handed to the socket.
      ++statusAnswers;
    }
  }
  QString _tunnel;
};

// A connect goes out only when the setting is on and the service reports the tunnel as down. The
// other two rows break one condition each and must send nothing.
TEST_F(DesktopTest, ConnectOnStartSendsOneConnectWhenTheTunnelIsDown) {
  struct Case {
    bool setting;
    const char* tunnel;
    int connects;
  };
  for (const Case c : {Case{true, "disconnected", 1}, Case{true, "connected", 0},
                       Case{false, "disconnected", 0}}) {
    SCOPED_TRACE(std::string(c.tunnel) + (c.setting ? " on" : " off"));
    StatusService service(QString::fromLatin1(c.tunnel));
    // The window goes before the scope, because widgets may hold a reference to the scope, as
    // SettingsPanel does. The new scope is then made with the port of this round's server.
    window.reset();
    scope.reset();
    options.ipc.port = service.server.serverPort();
    GatewayRunner gateway;
    options.vpn.processRunner = &gateway;
    scope = std::make_unique<ProviderScope>(options);
    // The setting and the profile are in place before the app exists, since the start decides by
    // them.
    scope->connectOnStartProvider().set(c.setting);
    setProfile(8388);
    {
      TessarilApp app(*scope, runningService(*scope));
      app.show();
      ASSERT_TRUE(waitUntil([&] { return scope->serviceReadyProvider().value(); }));
      // The home screen's own status question and the start's.
      ASSERT_TRUE(waitUntil([&] { return service.statusAnswers >= (c.setting ? 2 : 1); }));
      // A connect that must not come can only be shown by waiting; this also leaves time for a
      // wrong second one.
      QTest::qWait(300);
      EXPECT_EQ(service.connects, c.connects);
    }
    window.reset();
    // The scope was given a pointer to this round's gateway, so it has to end before the gateway
    // does. The short wait after it lets closing sockets and deferred deletions finish.
    scope.reset();
    QTest::qWait(10);
  }
}

TEST_F(DesktopTest, RatesShowWhileTheWindowIsShownAndTheTunnelIsUp) {
  // The state comes from the service's own answer here; nothing is published by the test.
  StatusService service(QStringLiteral("connected"));
  window.reset();
  scope.reset();
  options.ipc.port = service.server.serverPort();
  scope = std::make_unique<ProviderScope>(options);
  TessarilApp app(*scope, runningService(*scope));
  app.show();
  ASSERT_TRUE(waitUntil([&] { return app.gate()->homeScreen() != nullptr; }));
  QLabel* rates = app.gate()->homeScreen()->rateLabel();
  // The label can show a rate only after two answers with time between them, hence the longer
  // limit.
  ASSERT_TRUE(waitUntil([&] { return rates->isVisibleTo(&app); }, 4000));
  // About a megabyte a second down and a kilobyte up, as the timer's pace (slower under Wine)
  // allows.
  const QRegularExpression shown(QString::fromUtf8("^↓ [0-9.]+ (KB|MB)/s   ↑ [0-9.]+ (B|KB)/s$"));
  // Both units are allowed on each side because the pace varies: if two answers lie 1.1 s apart,
  // one megabyte gives about 931 KB/s and one kilobyte about 931 B/s, just below the next unit.
  EXPECT_TRUE(shown.match(rates->text()).hasMatch()) << rates->text().toStdString();

  app.hide();  // closed to the notification area, for one
  // The meter must stop in the same call that hides the window, so no event loop turn is allowed
  // before this check.
  EXPECT_FALSE(scope->trafficMeterProvider().isActive());
  const int asked = service.statsAsked;
  QTest::qWait(1300);
  EXPECT_LE(service.statsAsked, asked + 1);  // at most the answer on its way
}

}  // namespace
}  // namespace tessaril::app
