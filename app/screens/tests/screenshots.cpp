// Renders every screen state in both themes, in Japanese, English and Chinese, at the default and
// the minimum window size (and a few maximised on a 1280 × 800 display), with and without
// keyboard focus, to PNG files for review: `make screenshots`. A second argument keeps only the
// states whose names match it (a regular expression), for the slower run under Wine.
#include <QApplication>
#include <QCoroTimer>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <functional>

#include "isolated_scope.h"
#include "platform/qt/process_runner.h"
#include "providers/providers.h"
#include "screens/home_screen.h"
#include "screens/import_dialog.h"
#include "screens/settings_panel.h"
#include "screens/tray_menu.h"
#include "test_fonts.h"
#include "window.h"

using namespace tessaril::app;
using namespace std::chrono_literals;

namespace {

// Plain HTTP on loopback standing in for the subscription API; answers with `body`, or never.
class FakeApi : public QTcpServer {
 public:
  // Port 0 lets the system pick a free port, which `url()` reads back. A new server can thus be
  // made for every picture without clashing with another.
  FakeApi() {
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      // One `newConnection` signal may stand for several waiting connections, so the loop takes
      // them until none is left.
      while (QTcpSocket* s = nextPendingConnection()) {
        s->setParent(this);
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          // The request stays unanswered and the connection open, which keeps the import dialog
          // busy. `silent` and `body` are read when a request arrives, so a stage must set them
          // before it starts the import.
          if (silent) return;
          // The request is dropped unread: whatever is asked, the answer is `body`.
          s->readAll();
          s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          // Closes only after the pending bytes have been written, so the answer is not cut off.
          s->disconnectFromHost();
        });
      }
    });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
  QByteArray body;
  bool silent = false;
};

// The service of a connected tunnel an hour in, whose adapter counts 2.5 MB more received and
// 180 KB more sent at each question (the app asks once a second, so about that much a second).
class ConnectedService : public QTcpServer {
 public:
  ConnectedService() {
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* peer = nextPendingConnection()) {
        peer->setParent(this);
        connect(peer, &QTcpSocket::readyRead, peer, [this, peer] { _answer(peer); });
      }
    });
  }

 private:
  // Messages are JSON objects, one per line. A single `readyRead` may bring several lines, hence
  // the loop; an unfinished line stays in the socket's buffer until the rest arrives.
  void _answer(QTcpSocket* peer) {
    while (peer->canReadLine()) {
      const QJsonObject request = QJsonDocument::fromJson(peer->readLine()).object();
      const QString type = request.value("type").toString();
      // The request's id is sent back so that the asker can match the answer to its question.
      QJsonObject answer{{"type", "response"}, {"id", request.value("id")}, {"success", true}};
      if (type == "status") {
        answer["vpn_state"] = "connected";
        // 3723 seconds are 1 h 2 min 3 s, the same duration the connected pictures without a
        // service publish.
        answer["duration"] = 3723;
      } else if (type == "stats") {
        // The counters are running totals: the first answer says 2,500,000 bytes received, the
        // second 5,000,000. A constant answer would look like a tunnel without traffic.
        ++_asked;
        answer["bytes_received"] = _asked * 2.5 * 1000 * 1000;
        answer["bytes_sent"] = _asked * 180.0 * 1000;
      } else {
        continue;  // nothing else is asked of it here
      }
      peer->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
    }
  }
  int _asked = 0;
};

// Runs the event loop for a fixed time, for changes that offer no condition to wait for.
void settle(int ms = 60) {
  QTest::qWait(ms);
}

// Polls `done` while events run, for five seconds at most, then returns its last answer. The
// callers here ignore the result, so after a timeout the picture shows whatever state was reached.
bool waitFor(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 5000) QTest::qWait(10);
  return done();
}

// The short sleep makes the answer arrive through the event loop and not inside the call. `v` is
// taken by value because the coroutine outlives the caller's expression.
QCoro::Task<Expected<bool>> answer(Expected<bool> v) {
  co_await QCoro::sleepFor(1ms);
  co_return v;
}
// The sleep outlasts the picture, so the gate stays in the state that waits for this answer.
QCoro::Task<Expected<bool>> never() {
  co_await QCoro::sleepFor(24h);
  co_return false;
}
QCoro::Task<bool> connectAnswer(bool v) {
  co_await QCoro::sleepFor(1ms);
  co_return v;
}

// `stage` runs once the window is shown and the gate has finished checking (except in
// gate-checking), just before the picture is taken. `ready` becomes the backend's answer to both
// `ensureReady` and `connect`.
struct Shot {
  QString name;
  bool ready;  // service ready: the home screen; otherwise the gate
  std::function<void(ProviderScope&, TessarilApp&, FakeApi&)> stage;
  bool service = false;  // the control channel reaches a connected tunnel's service
};

// Saving is asynchronous; waiting for it here lets a stage go straight on to steps that need a
// profile, such as focusing the connection button.
void setProfile(ProviderScope& scope, qint64 port = 8388) {
  bool done = false;
  scope.profileProvider()
      .save(SsProfile("203.0.113.7", port, "secret", "AES-256-CFB", "user@example.com"))
      .then([&done](const Expected<void>&) { done = true; });
  waitFor([&] { return done; });
}

// Emits the service notifier's signal directly, so the screens show a state that no tunnel has
// reached. `healing` tells a reconnect from a first attempt, as both have the status `connecting`.
void publish(ProviderScope& scope, VpnStatus status, std::chrono::microseconds d = {},
             std::optional<QString> error = std::nullopt, VpnHealing healing = VpnHealing::none) {
  emit scope.vpnServiceProvider().stateChanged(
      std::make_shared<const VpnConnectionState>(status, d, std::move(error), healing));
}

// The long close delay keeps the dialog open after a successful import, which would otherwise
// leave nothing to picture. The window is passed as the parent and owns the dialog.
ImportDialog* openImport(ProviderScope& scope, TessarilApp& app, FakeApi& api) {
  ImportOptions o;
  o.baseUrl = api.url();
  o.closeDelay = 24h;
  auto* d = new ImportDialog(scope, &app, o);
  d->open();
  return d;
}

// Keyboard focus on `w`, drawn as it is after a Tab.
void keyboardFocus(QWidget* w) {
  // A widget has the keyboard focus only while its window is active, so the window comes first.
  w->window()->activateWindow();
  if (!QTest::qWaitForWindowActive(w->window())) std::fprintf(stderr, "window not active\n");
  w->setFocus(Qt::TabFocusReason);
  // Shift types nothing and presses nothing, but it is a key event: it marks keyboard use again
  // after the mouse press that `pointerUse` sent.
  QTest::keyClick(w, Qt::Key_Shift);
}

// Back to pointer use, so no focus ring shows: a mouse press the application sees, aimed at a
// widget of no screen.
void pointerUse() {
  // The widget is never shown and only receives the event. `sendEvent` delivers before it returns,
  // so both objects can live on the stack, and filters installed on the application see the press
  // on its way.
  QWidget nowhere;
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(), QPointF(), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(&nowhere, &press);
}

// Pass false for `waitForOutcome` when the server stays silent, or the wait would use up its full
// five seconds.
void fillAndImport(ImportDialog* d, bool waitForOutcome) {
  d->emailEdit()->setText("user@example.com");
  d->passwordEdit()->setText("secret");
  QTest::mouseClick(d->importButton(), Qt::LeftButton);
  if (waitForOutcome) waitFor([d] { return !d->isBusy(); });
}

}  // namespace

// Takes an output directory and a name filter, both optional. Unfiltered, it tries 376 pictures:
// 29 states in two sizes, two themes and three languages make 348, the maximised window adds 10
// and the tray menu 18. Each window picture gets its own scope, servers and window, so no state
// carries over from one to the next.
int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  if (!testing::addTestFonts()) {
    std::fprintf(stderr, "the fonts in TESSARIL_TEST_FONTS do not load\n");
    return 1;
  }
  const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(outDir);
  // The pattern may match anywhere in a name: "home-error" also selects home-error-kill-switch and
  // home-error-service. Anchor it with ^ and $ to get one state.
  const QRegularExpression only(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(".*"));

  const QString longError =
      QStringLiteral("Exception: start tun2socks: the system cannot find the file specified");
  // Some names carry meaning further down: gate-checking and gate-installing choose special
  // backend answers, and the maximised size picks its states by name. Renaming one here means
  // changing it there as well.
  const std::vector<Shot> shots = {
      {"gate-checking", false, [](auto&, auto&, auto&) {}},
      {"gate-setup", false, [](auto&, auto&, auto&) {}},
      {"gate-installing", false,
       [](auto&, TessarilApp& app, auto&) {
         QTest::mouseClick(app.gate()->installButton(), Qt::LeftButton);
       }},
      {"gate-error", false,
       [](auto&, TessarilApp& app, auto&) {
         QTest::mouseClick(app.gate()->installButton(), Qt::LeftButton);
         // The canned install answers false after a moment; the error shows once the attempt is
         // over.
         waitFor([&] { return !app.gate()->isInstalling(); });
       }},
      {"home-no-profile", true, [](auto&, auto&, auto&) {}},
      {"home-ready", true, [](ProviderScope& s, auto&, auto&) { setProfile(s); }},
      {"home-connecting", true,
       [](ProviderScope& s, auto&, auto&) {
         setProfile(s);
         publish(s, VpnStatus::connecting);
       }},
      {"home-connected", true,
       [](ProviderScope& s, auto&, auto&) {
         setProfile(s);
         publish(s, VpnStatus::connected, 1h + 2min + 3s);
       }},
      {"home-connected-rates", true,
       [](ProviderScope& s, TessarilApp& app, auto&) {
         setProfile(s);
         QLabel* rates = app.gate()->homeScreen()->rateLabel();
         // The rates depend on answers the app asks for about once a second, so the fixed pause
         // before the picture would be too short.
         waitFor([&] { return rates->isVisibleTo(&app); });
       },
       true},
      {"home-reconnecting", true,
       [](ProviderScope& s, auto&, auto&) {
         setProfile(s);
         publish(s, VpnStatus::connecting, 1h + 2min + 3s, std::nullopt, VpnHealing::reconnecting);
       }},
      {"home-waiting-for-network", true,
       [](ProviderScope& s, auto&, auto&) {
         setProfile(s);
         publish(s, VpnStatus::connecting, 1h + 2min + 3s, std::nullopt,
                 VpnHealing::waitingForNetwork);
       }},
      {"home-disconnecting", true,
       [](ProviderScope& s, auto&, auto&) {
         setProfile(s);
         publish(s, VpnStatus::disconnecting, 1h);
       }},
      {"home-error", true,
       [longError](ProviderScope& s, auto&, auto&) {
         setProfile(s);
         publish(s, VpnStatus::disconnected, {}, longError);
       }},
      {"home-error-kill-switch", true,
       [](ProviderScope& s, auto&, auto&) {
         setProfile(s);
         publish(s, VpnStatus::disconnected, {},
                 QStringLiteral("Exception: kill switch: the firewall filters cannot be set"));
       }},
      {"home-error-service", true,
       [](ProviderScope& s, auto&, auto&) {
         setProfile(s);
         publish(s, VpnStatus::disconnected, {}, QStringLiteral("service_disconnected"));
       }},
      {"home-hover-close", true,
       [](ProviderScope& s, TessarilApp& app, auto&) {
         setProfile(s);
         QWidget* close = app.gate()->homeScreen()->titleBar()->closeButton();
         // The main loop parks the pointer outside the window before it calls the stage, so this
         // move is what produces the hover effect.
         QTest::mouseMove(close, close->rect().center());
       }},
      {"import-idle", true,
       [](ProviderScope& s, TessarilApp& app, FakeApi& api) { openImport(s, app, api); }},
      {"import-busy", true,
       [](ProviderScope& s, TessarilApp& app, FakeApi& api) {
         api.silent = true;
         fillAndImport(openImport(s, app, api), false);
       }},
      {"import-success", true,
       [](ProviderScope& s, TessarilApp& app, FakeApi& api) {
         // The password equals the one `fillAndImport` types, so the import finds its connection.
         api.body = R"({"connection":{"password":"secret","ip":"198.51.100.1","port":8388}})";
         fillAndImport(openImport(s, app, api), true);
       }},
      {"import-failure", true,
       [](ProviderScope& s, TessarilApp& app, FakeApi& api) {
         // Also a normal HTTP 200 answer, but with a password other than the typed "secret".
         api.body = R"({"connection":{"password":"other"}})";
         fillAndImport(openImport(s, app, api), true);
       }},
      {"home-focus-connect", true,
       [](ProviderScope& s, TessarilApp& app, auto&) {
         // Without a ready profile the connection button accepts no focus, so the profile has to
         // come first.
         setProfile(s);
         keyboardFocus(app.gate()->homeScreen()->connectionButton());
       }},
      {"home-focus-import", true,
       [](ProviderScope& s, TessarilApp& app, auto&) {
         setProfile(s);
         keyboardFocus(app.gate()->homeScreen()->importButton());
       }},
      {"import-focus-button", true,
       [](ProviderScope& s, TessarilApp& app, FakeApi& api) {
         keyboardFocus(openImport(s, app, api)->importButton());
       }},
      {"settings-focus-item", true,
       [](ProviderScope& s, TessarilApp& app, auto&) {
         setProfile(s);
         auto* panel = new SettingsPanel(s, &app);
         panel->open();
         keyboardFocus(panel->websiteItem());
       }},
      {"settings-reconnect-off", true,
       [](ProviderScope& s, TessarilApp& app, auto&) {
         setProfile(s);
         // Switches are set before the panel is built, so it opens with them already in place.
         s.autoReconnectProvider().set(false);
         auto* panel = new SettingsPanel(s, &app);
         panel->open();
         keyboardFocus(panel->autoReconnectItem());
       }},
      {"settings-kill-switch-on", true,
       [](ProviderScope& s, TessarilApp& app, auto&) {
         setProfile(s);
         s.killSwitchProvider().set(true);
         s.blockIpv6Provider().set(false);
         auto* panel = new SettingsPanel(s, &app);
         panel->open();
         keyboardFocus(panel->killSwitchItem());
       }},
      {"settings-desktop-switches", true,
       [](ProviderScope& s, TessarilApp& app, auto&) {
         setProfile(s);
         s.closeToTrayProvider().set(true);
         s.connectOnStartProvider().set(true);
         auto* panel = new SettingsPanel(s, &app);
         panel->open();
         keyboardFocus(panel->connectOnStartItem());
       }},
      {"settings-no-profile", true,
       [](ProviderScope& s, TessarilApp& app, auto&) { (new SettingsPanel(s, &app))->open(); }},
      {"settings-profile", true,
       [](ProviderScope& s, TessarilApp& app, auto&) {
         setProfile(s);
         (new SettingsPanel(s, &app))->open();
       }},
  };

  int written = 0;
  // The default and the smallest window in every state; a maximised one on a 1280 × 800 display
  // for the states of the home screen and the setup screen.
  const QSize maximised(1280, 800);
  for (const QSize size : {QSize(420, 680), QSize(380, 600), maximised}) {
    for (const bool dark : {false, true}) {
      for (const char* lang : {"ja", "en", "zh"}) {
        for (const Shot& shot : shots) {
          // Filtered before anything is built, so a skipped state costs neither a scope nor a
          // window.
          if (!only.match(shot.name).hasMatch()) continue;
          if (size == maximised && !(QByteArray(lang) == "en" &&
                                     QStringList({"gate-setup", "home-connected", "home-error",
                                                  "home-focus-connect", "import-idle"})
                                         .contains(shot.name))) {
            continue;
          }
          // The order of these declarations matters. Locals are destroyed in reverse, so the
          // window goes before the scope it uses, and the scope before the runner and the
          // directory that its options refer to.
          QTemporaryDir dir;
          testing::RefusingRunner tools;
          ConnectedService service;
          ProviderOptions options = testing::isolatedOptions(dir, tools);
          // Replaces the closed port of the isolated options, so the control channel reaches the
          // local service.
          if (shot.service) options.ipc.port = service.serverPort();
          ProviderScope scope(options);
          FakeApi api;
          scope.themeModeProvider();
          scope.localeProvider();
          scope.profileProvider();
          // Gives the providers time to finish any loading they have begun before the theme and
          // the language are changed.
          settle(20);
          // This is a toggle and not a setter: it gives the dark theme because each scope starts
          // from an empty directory with the light one.
          if (dark) scope.themeModeProvider().toggle();
          scope.localeProvider().setLocale(QString::fromLatin1(lang));

          GateBackend backend;
          const bool checking = shot.name == "gate-checking";
          backend.ensureReady = [checking, ready = shot.ready] {
            return checking ? never() : answer(ready);
          };
          backend.install = [] { return answer(false); };
          backend.start = [] { return answer(true); };
          backend.connect = [ready = shot.ready] { return connectAnswer(ready); };
          // Uses the scope's own connect in place of the canned answer, as this state needs a
          // working control channel.
          if (shot.service) backend.connect = GateBackend::fromScope(scope).connect;
          backend.retryDelay = 1ms;
          // Must follow the default `install` above, which would otherwise overwrite it.
          if (shot.name == "gate-installing") backend.install = [] { return never(); };

          TessarilApp app(scope, backend);
          applyWindowOptions(app);
          if (size == maximised) app.setWindowState(Qt::WindowMaximized);
          app.resize(size);
          app.show();
          if (!QTest::qWaitForWindowExposed(&app)) std::fprintf(stderr, "window not exposed\n");
          // In gate-checking the check does not end, so waiting for it would only cost the full
          // timeout.
          if (!checking) waitFor([&] { return !app.gate()->isChecking(); });
          settle();
          QCursor::setPos(app.mapToGlobal(QPoint(-50, -50)));  // no hover effects in the pictures
          // Must come before the stage: a stage that calls `keyboardFocus` turns the focus ring on
          // again, and this would hide it.
          pointerUse();
          shot.stage(scope, app, api);
          settle(150);
          // For example 420x680-dark-ja-home-ready.png. Maximised pictures carry the nominal
          // 1280x800, whatever size the window really got.
          const QString file = QStringLiteral("%1/%2x%3-%4-%5-%6.png")
                                   .arg(outDir)
                                   .arg(size.width())
                                   .arg(size.height())
                                   .arg(dark ? "dark" : "light")
                                   .arg(QString::fromLatin1(lang))
                                   .arg(shot.name);
          if (app.grab().save(file)) ++written;
          app.hide();
        }
      }
    }
  }
  // The notification-area icon's menu in each state and language, drawn by the menu widget itself
  // (the system draws it in its own style, so one theme).
  const std::pair<const char*, VpnConnectionState> trayStates[] = {
      {"no-profile", VpnConnectionState(VpnStatus::disconnected)},
      {"disconnected", VpnConnectionState(VpnStatus::disconnected)},
      {"connecting", VpnConnectionState(VpnStatus::connecting)},
      {"connected", VpnConnectionState(VpnStatus::connected, 1h + 2min + 3s)},
      {"reconnecting",
       VpnConnectionState(VpnStatus::connecting, 1h, std::nullopt, VpnHealing::reconnecting)},
      {"error", VpnConnectionState(VpnStatus::disconnected, {}, longError)},
  };
  for (const char* lang : {"ja", "en", "zh"}) {
    // The first two states hold the same connection state; only the profile flag passed to
    // `trayContent` tells them apart.
    for (const auto& [name, state] : trayStates) {
      const QString shotName = QStringLiteral("tray-menu-%1").arg(QString::fromLatin1(name));
      if (!only.match(shotName).hasMatch()) continue;
      TrayMenu menu;
      menu.setContent(
          trayContent(state, QByteArray(name) != "no-profile", QString::fromLatin1(lang)));
      // The menu is never shown, so it has to be given its size before it is drawn.
      menu.adjustSize();
      const QString file =
          QStringLiteral("%1/%2-%3.png").arg(outDir, QString::fromLatin1(lang), shotName);
      if (menu.grab().save(file)) ++written;
    }
  }
  std::printf("%d screenshots in %s\n", written, qPrintable(outDir));
  // Fails only when nothing was written, for instance when the filter matches no name.
  return written == 0 ? 1 : 0;
}
