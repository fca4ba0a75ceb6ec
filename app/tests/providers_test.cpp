/*
 * Runs the app's providers together against a real store in a temporary directory, a test server
 * in place of the service and a fake process runner. A press on the connection provider becomes a
 * JSON line at the server; the test answers it by id, and the answer comes back as a new
 * connection state. Opening a channel uses up two ids, for status and capabilities, so the tests
 * have to answer these first and count on from there. Settings and the profile are read from the
 * store after a provider is first asked for, which is why the tests let the event loop run before
 * they look at stored values.
 */
#include "providers/providers.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "test_support.h"

using namespace tessaril::app;
using namespace tessaril::app::testing;
using platform::ProcessResult;

namespace {

class ProvidersTest : public ::testing::Test {
 protected:
  // Each call names the same files, so a second scope or a bare StorageService sees what an
  // earlier one stored.
  ProviderOptions options() {
    ProviderOptions o;
    o.storage = {dir.filePath("settings.ini"), dir.filePath("profile.key")};
    o.ipc.port = server.port();
    // Short, so that a request the test leaves unanswered ends soon.
    o.ipc.responseTimeout = 300ms;
    // Keeps the client from retrying by itself within a test; a new channel is opened by
    // connectChannel alone.
    o.ipc.reconnectUnit = 1h;
    o.ipc.notTheService = [](quint16, quint16) { return std::nullopt; };
    // Borrowed, not owned: the runner is a fixture member and outlives the scopes, which are
    // locals of the test bodies.
    o.vpn.processRunner = &runner;
    o.vpn.powershell = "powershell";
    return o;
  }
  // Asking for a provider starts its load, so the three calls matter although their results are
  // dropped. The switches are not among them; a test that needs them must ask for them and wait
  // itself.
  std::unique_ptr<ProviderScope> makeScope() {
    auto scope = std::make_unique<ProviderScope>(options());
    // Loads finish on the event loop's next turn.
    scope->profileProvider();
    scope->themeModeProvider();
    scope->localeProvider();
    QTest::qWait(10);
    return scope;
  }
  void connectChannel(ProviderScope& scope) {
    ASSERT_TRUE(QCoro::waitFor(scope.serviceIpcProvider().connect()));
    // The client can see the connection before the server has accepted it, and the server needs
    // its client before it can send.
    ASSERT_TRUE(waitUntil([&] { return server.client() != nullptr; }));
  }
  // Answers the status and capabilities requests a channel opens with (ids `first` and the next).
  void answerOpening(int first, const QByteArray& capabilities) {
    // Both requests must be there before the two takeFirst() calls, which need a filled list.
    // Taking them leaves the list empty, so later checks can count from index 0.
    ASSERT_TRUE(server.waitForLines(2));
    const QByteArray id = QByteArray::number(first);
    EXPECT_EQ(server.lines.takeFirst(), R"({"type":"status","id":")" + id + R"("})");
    EXPECT_EQ(server.lines.takeFirst(),
              R"({"type":"capabilities","id":")" + QByteArray::number(first + 1) + R"("})");
    // Both answers go out together, one per line. The capabilities argument is a run of JSON
    // members without braces, put in after the id: for first = 1 the second line starts with id
    // "2".
    server.send(R"({"type":"response","id":")" + id +
                R"(","success":true,"vpn_state":"disconnected"})"
                "\n"
                R"({"type":"response","id":")" +
                QByteArray::number(first + 1) + R"(",)" + capabilities + "}\n");
  }

  QTemporaryDir dir;
  TestServer server;
  // Whatever program is asked for, the answer is exit code 0 and this address, which turns up as
  // the "gateway" of the connect requests.
  FakeProcessRunner runner{[](const FakeProcessRunner::Call&) -> Expected<ProcessResult> {
    return ProcessResult{0, "10.0.0.1"};
  }};
};

TEST_F(ProvidersTest, FirstStartWithAnEmptyStore) {
  auto scope = makeScope();
  EXPECT_EQ(scope->connectionProvider().value(), restingConnectionState());
  EXPECT_FALSE(scope->profileProvider().value());
  EXPECT_EQ(scope->themeModeProvider().value(), ThemeMode::light);
  EXPECT_EQ(scope->localeProvider().value(), "ja");
  EXPECT_FALSE(scope->serviceReadyProvider().value());
  EXPECT_EQ(&scope->storageProvider(), &scope->storageProvider());  // one of each
}

TEST_F(ProvidersTest, HoldersShowTheirDefaultUntilTheStoredValueArrives) {
  {
    // The inner block ends this storage before the scope opens the same files.
    StorageService storage(options().storage);
    QCoro::waitFor(storage.saveThemeMode("dark"));
    QCoro::waitFor(storage.saveLocale("zh"));
  }
  ProviderScope scope(options());
  // Asking for the provider starts the load, but its value cannot arrive until the event loop
  // runs, so the spy is in place in time and the default is still visible below.
  QSignalSpy themeChanged(&scope.themeModeProvider(), &ThemeModeNotifier::changed);
  EXPECT_EQ(scope.themeModeProvider().value(), ThemeMode::light);
  EXPECT_EQ(scope.localeProvider().value(), "ja");
  ASSERT_TRUE(themeChanged.wait(1000));
  EXPECT_EQ(scope.themeModeProvider().value(), ThemeMode::dark);
  EXPECT_EQ(scope.localeProvider().value(), "zh");
}

TEST_F(ProvidersTest, SameEnumOrBooleanDoesNotNotifyButEveryLocaleDoes) {
  auto scope = makeScope();
  QSignalSpy ready(&scope->serviceReadyProvider(), &ServiceReadyNotifier::changed);
  // Of the three calls just the middle one changes the value: false is the starting value and the
  // second true repeats the first.
  scope->serviceReadyProvider().set(false);
  scope->serviceReadyProvider().set(true);
  scope->serviceReadyProvider().set(true);
  EXPECT_EQ(ready.size(), 1);

  QSignalSpy theme(&scope->themeModeProvider(), &ThemeModeNotifier::changed);
  QCoro::waitFor(scope->themeModeProvider().toggle());
  EXPECT_EQ(theme.size(), 1);
  // Reading the store right after the awaited toggle shows that the task does not end before the
  // choice is saved.
  EXPECT_EQ(QCoro::waitFor(scope->storageProvider().loadThemeMode()).value(), "dark");
  QCoro::waitFor(scope->themeModeProvider().toggle());
  EXPECT_EQ(QCoro::waitFor(scope->storageProvider().loadThemeMode()).value(), "light");

  QSignalSpy locale(&scope->localeProvider(), &LocaleNotifier::changed);
  // "ja" is the value already, yet both calls notify, unlike the theme and the ready flag.
  QCoro::waitFor(scope->localeProvider().setLocale("ja"));
  QCoro::waitFor(scope->localeProvider().setLocale("ja"));
  EXPECT_EQ(locale.size(), 2);
  QCoro::waitFor(scope->localeProvider().setLocale("en"));
  EXPECT_EQ(QCoro::waitFor(scope->storageProvider().loadLocale()).value(), "en");
}

TEST_F(ProvidersTest, StoredDarkInOtherLetterCaseIsLight) {
  {
    StorageService storage(options().storage);
    // The stored word is compared exactly, so "Dark" falls back to light.
    QCoro::waitFor(storage.saveThemeMode("Dark"));
  }
  auto scope = makeScope();
  EXPECT_EQ(scope->themeModeProvider().value(), ThemeMode::light);
}

TEST_F(ProvidersTest, ProfileChangesOnlyOnceStored) {
  auto scope = makeScope();
  auto& profile = scope->profileProvider();
  // Stays empty if no notification with a profile comes, so the check below fails both for a
  // missing signal and for one sent too early.
  std::optional<bool> storedWhenNotified;
  QObject::connect(&profile, &ProfileNotifier::changed, [&](const SsProfilePtr& p) {
    // A null profile has nothing to compare, so it must not overwrite the recorded result or be
    // dereferenced.
    if (!p) return;
    // The store is read from inside the handler, at the moment of the notification; reading it
    // after save() would not show which came first.
    auto stored = QCoro::waitFor(scope->storageProvider().loadProfile());
    storedWhenNotified = stored && *stored && (*stored)->serverIp() == p->serverIp();
  });
  ASSERT_TRUE(QCoro::waitFor(profile.save(SsProfile("h", 1, "p", "m", "e"))));
  EXPECT_EQ(storedWhenNotified, true);
  const auto first = profile.value();
  ASSERT_TRUE(QCoro::waitFor(profile.save(SsProfile("h", 1, "p", "m", "e"))));
  EXPECT_NE(profile.value(), first);  // equal fields, still a new value

  QCoro::waitFor(profile.deleteProfile());
  EXPECT_FALSE(profile.value());
  EXPECT_FALSE(QCoro::waitFor(scope->storageProvider().loadProfile()).value());

  // A fresh scope over the same files shows that the deletion reached the store and not just the
  // value in memory.
  auto reopened = makeScope();
  EXPECT_FALSE(reopened->profileProvider().value());
}

TEST_F(ProvidersTest, ToggleConnectionFollowsTheRules) {
  auto scope = makeScope();
  connectChannel(*scope);
  auto& connection = scope->connectionProvider();
  // The controller begins by asking the service what the tunnel is, and what it understands.
  ASSERT_NO_FATAL_FAILURE(answerOpening(1, R"("success":true,"capabilities":[])"));
  // Made after the opening was answered, so state changes from the status answer are not counted.
  QSignalSpy changed(&connection, &ConnectionNotifier::changed);

  QCoro::waitFor(connection.toggleConnection());  // no profile
  // Port 0 can be saved but makes the profile invalid, so the press below must neither notify nor
  // send.
  ASSERT_TRUE(QCoro::waitFor(scope->profileProvider().save(SsProfile("h", 0, "p", "m", "e"))));
  QCoro::waitFor(connection.toggleConnection());  // invalid profile
  EXPECT_EQ(changed.size(), 0);
  EXPECT_TRUE(server.lines.isEmpty());

  ASSERT_TRUE(QCoro::waitFor(
      scope->profileProvider().save(SsProfile("127.0.0.1", 8388, "p", "aes-256-gcm", "e"))));
  // Not awaited: the task runs until it has to wait for the server, which lets the test press
  // again while the request is open.
  auto connecting = connection.toggleConnection();
  ASSERT_TRUE(server.waitForLines(1));
  EXPECT_EQ(connection.value()->status(), VpnStatus::connecting);
  // A press while connecting disconnects without waiting for the connect.
  auto disconnecting = connection.toggleConnection();
  // The lines are not taken out, so they add up: connect at index 0, disconnect at 1, the second
  // connect at 2.
  ASSERT_TRUE(server.waitForLines(2));
  EXPECT_TRUE(server.lines[1].contains("\"disconnect\""));
  EXPECT_EQ(connection.value()->status(), VpnStatus::disconnecting);
  // A press while disconnecting connects again.
  auto again = connection.toggleConnection();
  ASSERT_TRUE(server.waitForLines(3));
  EXPECT_TRUE(server.lines[2].contains("\"connect\""));
  // The opening used ids 1 and 2, so the first connect is 3, the disconnect 4 and the second
  // connect 5. The error of the overtaken connect, "busy", must not end up in the state; the last
  // request decides, with "refused".
  server.send(
      "{\"type\":\"response\",\"id\":\"3\",\"success\":false,\"error\":\"busy\"}\n"
      "{\"type\":\"response\",\"id\":\"4\",\"success\":true}\n"
      "{\"type\":\"response\",\"id\":\"5\",\"success\":false,\"error\":\"refused\"}\n");
  QCoro::waitFor(connecting);
  QCoro::waitFor(disconnecting);
  QCoro::waitFor(again);
  EXPECT_EQ(connection.value()->status(), VpnStatus::disconnected);
  EXPECT_EQ(connection.value()->errorMessage(), QString("Exception: refused"));

  connection.clearError();
  EXPECT_EQ(connection.value()->status(), VpnStatus::disconnected);
  EXPECT_FALSE(connection.value()->errorMessage());
  // The controller forgets it too, or its next tick would bring it back.
  EXPECT_FALSE(scope->vpnServiceProvider().state()->errorMessage());
}

// The switches: "Reconnect automatically" and "Block IPv6 while connected" on, "Kill switch" off
// until the user flips them. A connect asks for what is on, as far as the service understands it:
// a request without the members is the one older services know.
TEST_F(ProvidersTest, ConnectAsksForWhatTheSwitchesSay) {
  auto scope = makeScope();
  SwitchNotifier& autoReconnect = scope->autoReconnectProvider();
  SwitchNotifier& blockIpv6 = scope->blockIpv6Provider();
  SwitchNotifier& killSwitch = scope->killSwitchProvider();
  // makeScope() did not ask for the switches, so their loads begin just above and need their own
  // turn of the event loop.
  QTest::qWait(10);
  EXPECT_TRUE(autoReconnect.value());
  EXPECT_TRUE(blockIpv6.value());
  EXPECT_FALSE(killSwitch.value());
  connectChannel(*scope);
  auto& connection = scope->connectionProvider();
  ASSERT_NO_FATAL_FAILURE(answerOpening(
      1, R"("success":true,"capabilities":["auto_reconnect","block_ipv6","kill_switch"])"));
  ASSERT_TRUE(QCoro::waitFor(
      scope->profileProvider().save(SsProfile("127.0.0.1", 8388, "p", "aes-256-gcm", "e"))));

  // The members text carries its own trailing commas, so it fits between "gateway" and "id"; an
  // empty text gives the plain request.
  struct Case {
    const char* name;
    bool autoReconnect, blockIpv6, killSwitch;
    QByteArray members;  // between "gateway" and "id"
  } const cases[] = {
      {"as at first", true, true, false, R"("auto_reconnect":true,"block_ipv6":true,)"},
      {"kill switch alone", false, false, true, R"("kill_switch":true,)"},
      {"all on", true, true, true,
       R"("auto_reconnect":true,"block_ipv6":true,"kill_switch":true,)"},
      {"all off", false, false, false, ""},
  };
  // Ids 1 and 2 went to the opening. The four cases use 3 to 6, which leaves 7 for the next
  // request.
  int id = 3;
  // Sends one connect and has it refused on purpose: the state falls back to disconnected, so the
  // next toggle connects again instead of disconnecting.
  auto connectOnce = [&](const QByteArray& members) {
    server.lines.clear();
    auto connecting = connection.toggleConnection();
    ASSERT_TRUE(server.waitForLines(1));
    EXPECT_TRUE(server.lines[0].startsWith(R"({"type":"connect",)")) << server.lines[0].data();
    EXPECT_TRUE(server.lines[0].endsWith(R"("gateway":"10.0.0.1",)" + members + R"("id":")" +
                                         QByteArray::number(id) + R"("})"))
        << server.lines[0].data();
    // The answer uses the id just checked, and the increment moves on to the next request.
    server.send(R"({"type":"response","id":")" + QByteArray::number(id++) +
                R"(","success":false,"error":"x"})"
                "\n");
    QCoro::waitFor(connecting);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each choice is awaited, so it is in place before the connect reads it.
    QCoro::waitFor(autoReconnect.set(c.autoReconnect));
    QCoro::waitFor(blockIpv6.set(c.blockIpv6));
    QCoro::waitFor(killSwitch.set(c.killSwitch));
    connectOnce(c.members);
  }

  // A service from before "capabilities": none of the members, whatever the switches say.
  for (SwitchNotifier* s : {&autoReconnect, &blockIpv6, &killSwitch}) QCoro::waitFor(s->set(true));
  server.closeClient();
  // The client must have noticed the loss before a new connect is tried.
  ASSERT_TRUE(waitUntil([&] { return !scope->serviceIpcProvider().isConnected(); }));
  server.lines.clear();
  connectChannel(*scope);
  // Ids run on across channels: the new opening takes 7 and 8, and the next connect is 9.
  ASSERT_NO_FATAL_FAILURE(
      answerOpening(id, R"("success":false,"error":"unknown command: capabilities")"));
  id += 2;
  // The refusal is handled on the event loop, so the test waits until the capabilities of the
  // earlier channel are gone; a connect sent sooner could still carry the members.
  ASSERT_TRUE(
      waitUntil([&] { return scope->vpnServiceProvider().capabilities() == ConnectOptions{}; }));
  connectOnce("");

  // A new run reads the choices back.
  QCoro::waitFor(blockIpv6.set(false));
  // The first scope ends before the second opens the same files.
  scope.reset();
  auto reopened = makeScope();
  reopened->autoReconnectProvider();
  reopened->blockIpv6Provider();
  reopened->killSwitchProvider();
  QTest::qWait(10);
  // On is also the default for this switch; the two below differ from their defaults and so must
  // have come from the store.
  EXPECT_TRUE(reopened->autoReconnectProvider().value());
  EXPECT_FALSE(reopened->blockIpv6Provider().value());
  EXPECT_TRUE(reopened->killSwitchProvider().value());
}

TEST_F(ProvidersTest, EndOfScopeClosesTheChannelAndSendsNothing) {
  auto scope = makeScope();
  connectChannel(*scope);
  // Asking for the connection provider is what makes the controller send its two opening requests.
  scope->connectionProvider();
  scope.reset();
  // The server may have dropped its client already or still hold one that is no longer connected;
  // both count as closed.
  ASSERT_TRUE(waitUntil([&] {
    return !server.client() || server.client()->state() != QAbstractSocket::ConnectedState;
  }));
  // The list ends with the opening requests: closing the app must not send a "disconnect".
  EXPECT_EQ(server.lines, (QList<QByteArray>{R"({"type":"status","id":"1"})",
                                             R"({"type":"capabilities","id":"2"})"}));
}

}  // namespace
