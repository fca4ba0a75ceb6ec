#include "services/vpn_service.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <optional>

#include "platform/qt/host_lookup.h"
#include "services/service_ipc.h"
#include "test_support.h"

using namespace tessaril::app;
using namespace tessaril::app::testing;
using platform::AddressFamily;
using platform::ProcessResult;

namespace {

// Names the hosts file of this machine lacks; everything else goes to the system resolver.
QCoro::Task<Expected<QStringList>> testLookup(QString host, AddressFamily family) {
  if (host == "v6only.test") {
    if (family == AddressFamily::ipv4Only) co_return fail(Failure::platform("No address"));
    co_return QStringList{"::1"};
  }
  if (host.endsWith('\n')) co_return fail(Failure::platform("No address"));
  if (host == "mixed.test") {
    if (family == AddressFamily::ipv4Only) co_return QStringList{};
    co_return QStringList{"2001:db8::1", "10.1.2.3", "10.9.9.9"};
  }
  co_return co_await platform::lookupHost(host, family);
}

class VpnServiceTest : public ::testing::Test {
 protected:
  VpnServiceTest() {
    ServiceIpcOptions ipcOptions;
    ipcOptions.port = server.port();
    ipcOptions.responseTimeout = 300ms;
    ipcOptions.reconnectUnit = 1h;  // reconnects are not under test here
    ipcOptions.notTheService = [](quint16, quint16) { return std::nullopt; };
    ipc = std::make_unique<ServiceIpc>(ipcOptions);
    vpn = std::make_unique<VpnService>(*ipc,
                                       VpnServiceOptions{&testLookup, "powershell", &runner, 20ms});
    QObject::connect(vpn.get(), &VpnService::stateChanged,
                     [this](const VpnConnectionStatePtr& s) { states.append(s); });
  }
  static constexpr const char* kAllCapabilities =
      R"({"success":true,"capabilities":["auto_reconnect","block_ipv6","kill_switch"]})";

  // Connects the channel and answers the two requests every connection begins with.
  void connectChannel(const QByteArray& status = R"({"success":true,"vpn_state":"disconnected"})") {
    ASSERT_TRUE(QCoro::waitFor(ipc->connect()));
    ASSERT_TRUE(waitUntil([&] { return server.client() != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(answerOpening(1, status));
    // Shown once adopted (a state like the one shown changes nothing).
    const auto said =
        vpnStatusFromName(QJsonDocument::fromJson(status).object().value("vpn_state").toString());
    ASSERT_TRUE(said);
    ASSERT_TRUE(waitUntil([&] { return vpn->state()->status() == *said; }));
  }
  // The status request (id `statusId`) and the capabilities request after it, answered so.
  void answerOpening(int statusId, const QByteArray& status,
                     const QByteArray& capabilities = kAllCapabilities) {
    const QByteArray id = QByteArray::number(statusId);
    const QByteArray nextId = QByteArray::number(statusId + 1);
    ASSERT_TRUE(server.waitForLines(2));
    ASSERT_EQ(server.lines.takeFirst(), R"({"type":"status","id":")" + id + R"("})");
    ASSERT_EQ(server.lines.takeFirst(), R"({"type":"capabilities","id":")" + nextId + R"("})");
    server.send(R"({"type":"response","id":")" + id + R"(",)" + status.mid(1) + "\n");
    if (!capabilities.isEmpty()) {
      server.send(R"({"type":"response","id":")" + nextId + R"(",)" + capabilities.mid(1) + "\n");
    }
  }
  static SsProfilePtr profile(QString host) {
    return std::make_shared<const SsProfile>(host, 8388, "pw", "AES-256-CFB", "u@x");
  }
  // Runs a connect that the service answers with `answer` (no answer when empty).
  QString connectWith(const QString& host, const QByteArray& answer) {
    auto task = vpn->connect(profile(host));
    if (!answer.isEmpty() && server.waitForLines(1)) server.send(answer);
    QCoro::waitFor(task);
    return vpn->state()->errorMessage().value_or("<none>");
  }

  TestServer server;
  QByteArray gatewayOutput = "  192.168.1.1\r\n";
  FakeProcessRunner runner{[this](const FakeProcessRunner::Call&) -> Expected<ProcessResult> {
    return ProcessResult{0, gatewayOutput};
  }};
  std::unique_ptr<ServiceIpc> ipc;
  std::unique_ptr<VpnService> vpn;
  QList<VpnConnectionStatePtr> states;
};

TEST_F(VpnServiceTest, SuccessfulConnectFollowsEventsAndCountsTime) {
  connectChannel();
  auto task = vpn->connect(profile("localhost"));
  ASSERT_TRUE(server.waitForLines(1));
  EXPECT_EQ(server.lines[0],
            R"({"type":"connect","config":{"type":"shadowsocks","server":"localhost","port":8388,)"
            R"("password":"pw","method":"aes-256-cfb","socks_port":10809},"server_ip":"127.0.0.1",)"
            R"("gateway":"192.168.1.1","id":"3"})");
  ASSERT_EQ(runner.calls.size(), 1);
  EXPECT_EQ(runner.calls[0].program, "powershell");
  EXPECT_EQ(runner.calls[0].arguments,
            (QStringList{"-NoProfile", "-Command",
                         "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort RouteMetric | "
                         "Select -First 1).NextHop"}));
  server.send(
      "{\"type\":\"stateChanged\",\"vpn_state\":\"connecting\"}\n"
      "{\"type\":\"stateChanged\",\"vpn_state\":\"connected\",\"duration\":0}\n"
      "{\"type\":\"response\",\"id\":\"3\",\"success\":true,\"vpn_state\":\"connected\"}\n");
  QCoro::waitFor(task);
  ASSERT_GE(states.size(), 4);
  const QList<VpnStatus> expected{VpnStatus::connecting, VpnStatus::connecting,
                                  VpnStatus::connected, VpnStatus::connected};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(states[i]->status(), expected[i]) << i;

  // The duration is read from the clock at each tick and only grows.
  ASSERT_TRUE(waitUntil([&] { return vpn->state()->connectionDuration() >= 60ms; }));
  for (qsizetype i = 1; i < states.size(); ++i) {
    EXPECT_GE(states[i]->connectionDuration(), states[i - 1]->connectionDuration());
  }

  // A dropped tunnel without a reason: disconnected, no message, and the clock stops.
  server.send("{\"type\":\"stateChanged\",\"vpn_state\":\"disconnected\",\"reason\":\"\"}\n");
  ASSERT_TRUE(waitUntil([&] { return vpn->state()->status() == VpnStatus::disconnected; }));
  EXPECT_FALSE(vpn->state()->errorMessage());
  EXPECT_EQ(vpn->state()->connectionDuration(), 0us);
  const auto count = states.size();
  QTest::qWait(80);
  EXPECT_EQ(states.size(), count);
}

TEST_F(VpnServiceTest, EventsAndTheResponseApplyInTheOrderTheyArrived) {
  connectChannel();
  auto task = vpn->connect(profile("10.0.0.1"));
  ASSERT_TRUE(server.waitForLines(1));
  // The tunnel drops right after the connect succeeded, all in one read.
  server.send(
      "{\"type\":\"stateChanged\",\"vpn_state\":\"connecting\"}\n"
      "{\"type\":\"stateChanged\",\"vpn_state\":\"connected\"}\n"
      "{\"type\":\"response\",\"id\":\"3\",\"success\":true,\"vpn_state\":\"connected\"}\n"
      "{\"type\":\"stateChanged\",\"vpn_state\":\"disconnected\",\"reason\":\"core died\"}\n");
  QCoro::waitFor(task);
  ASSERT_TRUE(waitUntil([&] { return states.size() >= 5; }));
  QTest::qWait(60);  // three duration ticks, were the timer still running
  QList<VpnStatus> seen;
  for (const auto& state : states) seen.append(state->status());
  EXPECT_EQ(seen,
            (QList<VpnStatus>{VpnStatus::connecting, VpnStatus::connecting, VpnStatus::connected,
                              VpnStatus::connected, VpnStatus::disconnected}));
  EXPECT_EQ(vpn->state()->errorMessage(), QString("core died"));
}

// While the service repairs a tunnel its "connecting" events say so: the app shows the repair and
// the time goes on from the first connect. Any other reason is an ordinary "connecting".
TEST_F(VpnServiceTest, RepairsShowAndTheTimeGoesOn) {
  // A status answer that names a repair shows it too.
  connectChannel(
      R"({"success":true,"vpn_state":"connecting","reason":"reconnecting","duration":50})");
  EXPECT_EQ(vpn->state()->healing(), VpnHealing::reconnecting);
  EXPECT_GE(vpn->state()->connectionDuration(), 50s);
  EXPECT_TRUE(vpn->isCountingTime());
  const QByteArray reconnecting = R"("vpn_state":"connecting","reason":"reconnecting","attempt":1)";
  const QByteArray waiting =
      R"("vpn_state":"connecting","reason":"waiting for network","attempt":2)";
  struct Case {
    const char* name;
    bool wasUp;                // up for 30 s before the events
    QList<QByteArray> events;  // the members after "type"
    VpnStatus status;
    VpnHealing healing;
    bool counting;
    std::chrono::seconds shown;  // at least, while counting; exactly, otherwise
    std::optional<QString> error;
  };
  const Case cases[] = {
      {"reconnecting",
       true,
       {reconnecting},
       VpnStatus::connecting,
       VpnHealing::reconnecting,
       true,
       30s,
       std::nullopt},
      {"waiting for network",
       true,
       {reconnecting, waiting},
       VpnStatus::connecting,
       VpnHealing::waitingForNetwork,
       true,
       30s,
       std::nullopt},
      {"healed: the first connect's time goes on",
       true,
       {reconnecting, waiting, R"("vpn_state":"connected")"},
       VpnStatus::connected,
       VpnHealing::none,
       true,
       30s,
       std::nullopt},
      {"not healed: the reason shows",
       true,
       {reconnecting, R"("vpn_state":"disconnecting")",
        R"("vpn_state":"disconnected","reason":"tun2socks exited")"},
       VpnStatus::disconnected,
       VpnHealing::none,
       false,
       0s,
       QString("tun2socks exited")},
      {"an unknown reason is an ordinary connecting",
       true,
       {R"("vpn_state":"connecting","reason":"restarting")"},
       VpnStatus::connecting,
       VpnHealing::none,
       true,
       30s,
       std::nullopt},
      {"a repair seen first: no time known",
       false,
       {reconnecting},
       VpnStatus::connecting,
       VpnHealing::reconnecting,
       false,
       0s,
       std::nullopt},
      {"a repair seen first, then up: the service's time",
       false,
       {reconnecting, R"("vpn_state":"connected","duration":40)"},
       VpnStatus::connected,
       VpnHealing::none,
       true,
       40s,
       std::nullopt},
  };
  auto send = [this](const QByteArray& members) {
    server.send(R"({"type":"stateChanged",)" + members + "}\n");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(R"("vpn_state":"disconnected")");
    ASSERT_TRUE(waitUntil([&] {
      return vpn->state() && !vpn->isCountingTime() &&
             vpn->state()->status() == VpnStatus::disconnected;
    }));
    if (c.wasUp) {
      send(R"("vpn_state":"connected","duration":30)");
      ASSERT_TRUE(waitUntil([&] { return vpn->state()->status() == VpnStatus::connected; }));
    }
    for (const QByteArray& event : c.events) send(event);
    ASSERT_TRUE(waitUntil([&] {
      const auto& s = *vpn->state();
      return s.status() == c.status && s.healing() == c.healing && s.errorMessage() == c.error;
    }));
    QTest::qWait(10);  // anything still on its way
    const VpnConnectionStatePtr shown = vpn->state();
    EXPECT_EQ(shown->status(), c.status);
    EXPECT_EQ(shown->healing(), c.healing);
    EXPECT_EQ(vpn->isCountingTime(), c.counting);
    if (!c.counting) {
      EXPECT_EQ(shown->connectionDuration(), c.shown);
      continue;
    }
    EXPECT_GE(shown->connectionDuration(), c.shown);
    EXPECT_LT(shown->connectionDuration(), c.shown + 10s);
    // The ticks move the time on and keep what is shown.
    ASSERT_TRUE(waitUntil(
        [&] { return vpn->state()->connectionDuration() > shown->connectionDuration(); }));
    EXPECT_EQ(vpn->state()->status(), c.status);
    EXPECT_EQ(vpn->state()->healing(), c.healing);
  }
}

TEST_F(VpnServiceTest, FailuresEndDisconnectedWithTheirDisplayText) {
  EXPECT_EQ(connectWith("10.0.0.1", {}), "Bad state: Not connected to service");
  connectChannel();
  EXPECT_EQ(connectWith("10.0.0.1",
                        "{\"type\":\"response\",\"id\":\"3\",\"success\":false,"
                        "\"error\":\"already connected\"}\n"),
            "Exception: already connected");
  EXPECT_EQ(connectWith("999.1.1.1", "{\"type\":\"response\",\"id\":\"4\",\"success\":\"yes\"}\n"),
            "Exception: Connection failed");
  EXPECT_TRUE(server.lines[1].contains(R"("server_ip":"999.1.1.1")"));  // used as it is
  EXPECT_EQ(connectWith("mixed.test", {}), "TimeoutException: Command timed out: connect");
  EXPECT_TRUE(server.lines[2].contains(R"("server_ip":"10.1.2.3")"));
  EXPECT_EQ(connectWith("v6only.test", {}), "Exception: Cannot resolve: v6only.test");
  EXPECT_EQ(connectWith("10.0.0.1\n", {}), "No address");  // only the whole host is a literal
  gatewayOutput = " \r\n";
  EXPECT_EQ(connectWith("10.0.0.1", {}), "Exception: Cannot determine gateway");
  EXPECT_EQ(server.lines.size(), 3);  // nothing sent without a gateway
  EXPECT_EQ(vpn->state()->status(), VpnStatus::disconnected);
}

TEST_F(VpnServiceTest, ChannelLossShowsTheSyntheticReason) {
  connectChannel();
  server.closeClient();
  ASSERT_TRUE(waitUntil([&] { return !states.isEmpty(); }));
  EXPECT_EQ(vpn->state()->errorMessage(), QString("service_disconnected"));
}

// A disconnect ends at rest unless the service refused it: then the tunnel is as the refusal
// says (as it was, when it says nothing), with the refusal shown.
TEST_F(VpnServiceTest, ARefusedDisconnectLeavesTheTunnelAsTheServiceSays) {
  QCoro::waitFor(vpn->disconnect());  // channel down: logged only
  ASSERT_EQ(states.size(), 2);
  EXPECT_EQ(states[0]->status(), VpnStatus::disconnecting);
  EXPECT_EQ(states[1], restingConnectionState());

  connectChannel(R"({"success":true,"vpn_state":"connected","duration":30})");
  ASSERT_EQ(vpn->state()->status(), VpnStatus::connected);
  struct Case {
    const char* name;
    QByteArray reply;  // after "type" and "id"
    VpnStatus status;
    std::optional<QString> error;
  } const cases[] = {
      {"refused, the tunnel up",
       R"("success":false,"error":"not permitted: no","vpn_state":"connected"})",
       VpnStatus::connected, "Exception: not permitted: no"},
      {"refused, nothing said", R"("success":false})", VpnStatus::connected,
       "Exception: Disconnect failed"},
      {"done", R"("success":true,"vpn_state":"disconnected"})", VpnStatus::disconnected,
       std::nullopt},
  };
  int id = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = vpn->disconnect();
    ASSERT_TRUE(server.waitForLines(1));
    EXPECT_EQ(server.lines.takeFirst(),
              QByteArray(R"({"type":"disconnect","id":")") + QByteArray::number(id) + "\"}");
    server.send(R"({"type":"response","id":")" + QByteArray::number(id++) + "\"," + c.reply + "\n");
    QCoro::waitFor(task);
    EXPECT_EQ(vpn->state()->status(), c.status);
    EXPECT_EQ(vpn->state()->errorMessage(), c.error);
    // The connection time goes on from what the service reported.
    EXPECT_EQ(vpn->isCountingTime(), c.status == VpnStatus::connected);
    if (c.status == VpnStatus::connected) {
      EXPECT_GE(vpn->state()->connectionDuration(), 30s);
    }
  }
  EXPECT_EQ(vpn->state(), restingConnectionState());
}

// Every (re)connection of the channel asks the service and shows what it says, unless a request
// of ours started meanwhile; a refused connect shows the tunnel the service reports.
TEST_F(VpnServiceTest, TheServiceSaysWhatTheTunnelIs) {
  connectChannel(R"({"success":true,"vpn_state":"connected","duration":3725})");
  EXPECT_EQ(vpn->state()->status(), VpnStatus::connected);
  EXPECT_GE(vpn->state()->connectionDuration(), 3725s);
  EXPECT_TRUE(vpn->isCountingTime());

  // The channel drops and comes back while the tunnel went down meanwhile.
  server.closeClient();
  ASSERT_TRUE(waitUntil([&] { return vpn->state()->status() == VpnStatus::disconnected; }));
  EXPECT_EQ(vpn->state()->errorMessage(), QString("service_disconnected"));
  ASSERT_TRUE(QCoro::waitFor(ipc->connect()));
  ASSERT_NO_FATAL_FAILURE(answerOpening(3, R"({"success":true,"vpn_state":"disconnected"})"));
  QTest::qWait(20);
  EXPECT_EQ(vpn->state()->errorMessage(), QString("service_disconnected"));  // kept

  // Someone else's tunnel is up: the refusal says so, and its time is asked for.
  auto task = vpn->connect(profile("10.0.0.1"));
  ASSERT_TRUE(server.waitForLines(1));
  server.lines.clear();
  server.send(
      R"({"type":"response","id":"5","success":false,"error":"already connected","vpn_state":"connected"})"
      "\n");
  QCoro::waitFor(task);
  EXPECT_EQ(vpn->state()->status(), VpnStatus::connected);
  EXPECT_EQ(vpn->state()->errorMessage(), QString("Exception: already connected"));
  ASSERT_TRUE(server.waitForLines(1));
  EXPECT_EQ(server.lines.takeFirst(), QByteArray(R"({"type":"status","id":"6"})"));
  server.send(R"({"type":"response","id":"6","success":true,"vpn_state":"connected","duration":60})"
              "\n");
  ASSERT_TRUE(waitUntil([&] { return vpn->state()->connectionDuration() >= 60s; }));
  EXPECT_EQ(vpn->state()->errorMessage(), QString("Exception: already connected"));

  // A status answer that arrives after a newer request of ours began changes nothing.
  server.closeClient();
  ASSERT_TRUE(waitUntil([&] { return vpn->state()->status() == VpnStatus::disconnected; }));
  ASSERT_TRUE(QCoro::waitFor(ipc->connect()));
  ASSERT_TRUE(server.waitForLines(2));
  auto disconnect = vpn->disconnect();
  ASSERT_TRUE(server.waitForLines(3));
  server.send(R"({"type":"response","id":"7","success":true,"vpn_state":"connected","duration":9})"
              "\n"
              R"({"type":"response","id":"8","success":true,"capabilities":[]})"
              "\n"
              R"({"type":"response","id":"9","success":true,"vpn_state":"disconnected"})"
              "\n");
  // Responses are handed over in order, each once its waiter has run: the status answer was
  // weighed before the disconnect's own.
  QCoro::waitFor(disconnect);
  EXPECT_EQ(vpn->state(), restingConnectionState());
}

// Each opening of the channel asks which optional connect members the service understands; a
// connect carries the wishes it understands, by the last answer that said so. Before any answer,
// all go out: the status check a connect follows is asked at the same moment.
TEST_F(VpnServiceTest, ConnectCarriesOnlyWhatTheServiceUnderstands) {
  const ConnectOptions everything = ConnectOptions::all();
  QSignalSpy changed(vpn.get(), &VpnService::capabilitiesChanged);
  const QByteArray disconnected = R"({"success":true,"vpn_state":"disconnected"})";
  struct Case {
    const char* name;
    QByteArray answer;  // to "capabilities", after "type" and "id"; empty: none yet
    ConnectOptions understood;
    QByteArray members;  // the connect request's, between "gateway" and "id"
  } const cases[] = {
      {"no answer yet",
       {},
       everything,
       R"("auto_reconnect":true,"block_ipv6":true,"kill_switch":true,)"},
      {"all three, and a name from later",
       R"({"success":true,"capabilities":["kill_switch","auto_reconnect","stats",7,"block_ipv6"]})",
       everything, R"("auto_reconnect":true,"block_ipv6":true,"kill_switch":true,)"},
      {"one",
       R"({"success":true,"capabilities":["block_ipv6"]})",
       {false, true, false},
       R"("block_ipv6":true,)"},
      {"a service from before the request",
       R"({"success":false,"error":"unknown command: capabilities"})",
       {},
       ""},
      {"an answer that says nothing clear keeps the last one",
       R"({"success":false,"error":"busy"})",
       {},
       ""},
      {"nor does a list that is not one",
       R"({"success":true,"capabilities":"block_ipv6"})",
       {},
       ""},
      {"none", R"({"success":true,"capabilities":[]})", {}, ""},
      {"all three again",
       R"({"success":true,"capabilities":["auto_reconnect","block_ipv6","kill_switch"]})",
       everything, R"("auto_reconnect":true,"block_ipv6":true,"kill_switch":true,)"},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.lines.clear();
    ASSERT_TRUE(QCoro::waitFor(ipc->connect()));
    ASSERT_NO_FATAL_FAILURE(answerOpening(id, disconnected, c.answer));
    id += 2;
    if (!c.answer.isEmpty()) {
      ASSERT_TRUE(waitUntil([&] { return vpn->capabilities() == c.understood; }));
      QTest::qWait(10);  // a same answer changes nothing: give it the time to arrive all the same
    }
    EXPECT_EQ(vpn->capabilities(), c.understood);
    auto task = vpn->connect(profile("10.0.0.1"), everything);
    ASSERT_TRUE(server.waitForLines(1));
    EXPECT_TRUE(server.lines[0].endsWith(R"("gateway":"192.168.1.1",)" + c.members + R"("id":")" +
                                         QByteArray::number(id++) + R"("})"))
        << server.lines[0].data();
    server.send(R"({"type":"response","id":")" + QByteArray::number(id - 1) +
                R"(","success":false,"error":"x"})"
                "\n");
    QCoro::waitFor(task);
    server.closeClient();
    ASSERT_TRUE(waitUntil([&] { return !ipc->isConnected(); }));
  }
  EXPECT_EQ(changed.size(), 3);  // to one, to none, to all three
  // Wishes that are off stay out whatever the service understands.
  server.lines.clear();
  ASSERT_TRUE(QCoro::waitFor(ipc->connect()));
  ASSERT_NO_FATAL_FAILURE(answerOpening(id, disconnected));
  id += 2;
  auto task = vpn->connect(profile("10.0.0.1"), ConnectOptions{false, false, true});
  ASSERT_TRUE(server.waitForLines(1));
  EXPECT_TRUE(server.lines[0].endsWith(R"("gateway":"192.168.1.1","kill_switch":true,"id":")" +
                                       QByteArray::number(id) + R"("})"))
      << server.lines[0].data();
  server.closeClient();
  QCoro::waitFor(task);
}

// A connect the service refuses because it cannot keep the kill switch shows its words, under the
// headline of a connect that failed.
TEST_F(VpnServiceTest, AKillSwitchTheServiceCannotSetFailsTheConnect) {
  connectChannel();
  EXPECT_EQ(connectWith("10.0.0.1", R"({"type":"response","id":"3","success":false,)"
                                    R"("error":"kill switch: filters unavailable"})"
                                    "\n"),
            "Exception: kill switch: filters unavailable");
  EXPECT_EQ(vpn->state()->status(), VpnStatus::disconnected);
  EXPECT_EQ(failureHeadlineKey(*vpn->state()->errorMessage()), "errConnectFailed");
}

TEST_F(VpnServiceTest, DisposeStopsPublishingAndCounting) {
  connectChannel();
  auto task = vpn->connect(profile("10.0.0.1"));
  ASSERT_TRUE(server.waitForLines(1));
  states.clear();
  vpn->dispose();
  // The connect completes after the dispose, before the controller is destroyed.
  server.send(
      "{\"type\":\"stateChanged\",\"vpn_state\":\"connected\"}\n"
      "{\"type\":\"response\",\"id\":\"3\",\"success\":true}\n");
  QCoro::waitFor(task);
  QTest::qWait(50);
  EXPECT_TRUE(states.isEmpty());
  EXPECT_FALSE(vpn->isCountingTime());
}

// The first lookup of a host suspends and finds nothing; the second is counted.
int secondControllerLookups = 0;
QCoro::Task<Expected<QStringList>> slowEmptyLookup(QString, AddressFamily) {
  co_await QCoro::sleepFor(20ms);
  co_return QStringList{};
}
QCoro::Task<Expected<QStringList>> countingLookup(QString, AddressFamily) {
  ++secondControllerLookups;
  co_return QStringList{};
}

TEST_F(VpnServiceTest, ControllerDeletedDuringALookupIsNotReadAfterwards) {
  std::optional<VpnService> controller;
  controller.emplace(*ipc, VpnServiceOptions{&slowEmptyLookup, "powershell", &runner, 20ms});
  auto task = controller->connect(profile("slow.test"));
  // Another controller in the same place: reading the deleted one would read this one.
  controller.reset();
  controller.emplace(*ipc, VpnServiceOptions{&countingLookup, "powershell", &runner, 20ms});
  QCoro::waitFor(task);
  EXPECT_EQ(secondControllerLookups, 0);
}

}  // namespace
