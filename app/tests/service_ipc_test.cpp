/*
 * Runs ServiceIpc over real loopback sockets against a TestServer that plays the service at the
 * other end. The fixture wires the client to that server and collects what it publishes through
 * events, so a test can set the bytes on the wire against the objects that come out. Requests
 * return tasks that a test holds while it scripts the reply. Both ends share one thread and move
 * on while waitFor, waitUntil or qWait runs the event loop. The tests of the line limit, the
 * backoff and the peer check build their own objects.
 */
#include "services/service_ipc.h"

#include "services/ipc_lines.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QSignalSpy>
#include <vector>

#include "test_support.h"

using namespace tessaril::app;
using namespace tessaril::app::testing;

namespace {

// With a unit of 10 ms the reconnect waits stay between 10 and 100 ms, so tests can sit through
// several of them. A test that must see a single attempt sets the unit to an hour.
ServiceIpcOptions fastOptions(quint16 port) {
  ServiceIpcOptions options;
  options.port = port;
  options.connectTimeout = 1s;
  options.responseTimeout = 300ms;
  options.reconnectUnit = 10ms;
  // The test server stands in for the service: whoever holds its port is accepted.
  options.notTheService = [](quint16, quint16) { return std::nullopt; };
  return options;
}

// server is declared before ipc because ipc's initializer reads the server's port.
class ServiceIpcTest : public ::testing::Test {
 protected:
  ServiceIpcTest() {
    QObject::connect(&ipc, &ServiceIpc::events, [this](const QJsonObject& e) { events.append(e); });
  }
  // connect() can finish before the server has handled its newConnection signal. Waiting for
  // client() as well gives send() a socket to write to.
  void connectNow() {
    ASSERT_TRUE(QCoro::waitFor(ipc.connect()));
    ASSERT_TRUE(waitUntil([&] { return server.client() != nullptr; }));
  }
  QStringList eventTypes() const {
    QStringList types;
    for (const auto& e : events) types.append(e.value("type").toString());
    return types;
  }

  TestServer server;
  ServiceIpc ipc{fastOptions(server.port())};
  QList<QJsonObject> events;
};

// The client makes this event itself when the connection is lost; the server never sends it. Tests
// compare the whole object, so an extra member would fail them.
const QJsonObject kLossEvent{
    {"type", "stateChanged"}, {"vpn_state", "disconnected"}, {"reason", "service_disconnected"}};

TEST_F(ServiceIpcTest, ConnectKeepsAnOpenConnection) {
  connectNow();
  EXPECT_TRUE(QCoro::waitFor(ipc.connect()));
  // An unwanted second connection would need the event loop to be accepted, so the count means
  // something only after this pause.
  QTest::qWait(50);
  EXPECT_EQ(server.connectionCount(), 1);
}

// Five objects come out of four sends: "c" starts in the first and ends with the CR of the second.
// The LF that opens the third belongs to that CR and must not yield a line of its own, and neither
// must the empty line at the end.
TEST_F(ServiceIpcTest, LinesSplitAtLfCrlfAndLoneCrAcrossReads) {
  connectNow();
  server.send("{\"type\":\"a\"}\n{\"type\":\"b\"}\r\n{\"ty");
  server.send("pe\":\"c\"}\r");
  server.send("\n{\"type\":\"d\"}\r{\"type\":\"\xE6");  // CR and LF in different reads
  server.send("\xBC\xA2\"}\n\n");                       // a character split across reads
  ASSERT_TRUE(waitUntil([&] { return events.size() == 5; }));
  EXPECT_EQ(eventTypes(), (QStringList{"a", "b", "c", "d", QString::fromUtf8("漢")}));
}

// The lines to drop are two objects on one line, an array, a type that is a number, text that is
// no JSON, and responses whose id is missing or not a string. The one publishable object comes
// last, so its arrival shows that the others were already passed over.
TEST_F(ServiceIpcTest, BadLinesAreDroppedAndTheConnectionStays) {
  connectNow();
  server.send(
      "{\"type\":\"x\"}{\"type\":\"y\"}\n[1,2]\n{\"type\":5}\nnot json\n"
      "{\"type\":\"response\"}\n{\"type\":\"response\",\"id\":7}\n{\"no_type\":1}\n");
  ASSERT_TRUE(waitUntil([&] { return !events.isEmpty(); }));
  QTest::qWait(30);
  ASSERT_EQ(events.size(), 1);  // only the object without "type" is published
  EXPECT_EQ(events[0], (QJsonObject{{"no_type", 1}}));
  EXPECT_TRUE(ipc.isConnected());
}

TEST_F(ServiceIpcTest, MalformedUtf8IsAReadErrorThatDropsTheConnection) {
  connectNow();
  QSignalSpy scheduled(&ipc, &ServiceIpc::reconnectScheduled);
  // C3 announces a two-byte character, but 28 cannot continue it. Unlike bad JSON, which costs one
  // line, this ends the connection.
  server.send("{\"type\":\"\xC3\x28\"}\n");
  ASSERT_TRUE(waitUntil([&] { return !events.isEmpty(); }));
  EXPECT_EQ(events, QList<QJsonObject>{kLossEvent});
  ASSERT_GE(scheduled.size(), 1);
  EXPECT_EQ(scheduled[0][0].value<std::chrono::milliseconds>(), 10ms);
}

// The limit counts bytes and includes the line end: kLimit - 1 letters plus LF fit exactly. In the
// UTF-8 case kLimit - 3 letters, one character and LF are only kLimit - 1 characters, but kLimit +
// 1 bytes. The last case shows that the count starts afresh with each line.
TEST(IpcLineSplitterTest, ALineWithItsEndMustFitAMebibyte) {
  constexpr qsizetype kLimit = IpcLineSplitter::kMaxLineBytes;
  struct Case {
    const char* what;
    QByteArray line;  // fed in 64 KiB pieces
    bool accepted;
  };
  const QByteArray threeByte = "\xE6\xBC\xA2";  // one character, three bytes in UTF-8
  const Case cases[] = {
      {"just fits with its LF", QByteArray(kLimit - 1, 'a') + "\n", true},
      {"a byte too long", QByteArray(kLimit, 'a') + "\n", false},
      {"no end at all", QByteArray(kLimit, 'a'), false},
      {"counted in UTF-8 bytes, not characters",
       QByteArray(kLimit - 3, 'a') + threeByte + "\n", false},
      {"many short lines add up to more", QByteArray(kLimit, '\n'), true},
  };
  for (const auto& c : cases) {
    IpcLineSplitter splitter;
    bool ok = true;
    // Feeding in pieces makes the splitter carry a line's length from call to call. The loop stops
    // at the first refusal, and std::min shortens the last piece.
    for (qsizetype at = 0; at < c.line.size() && ok; at += 65536) {
      ok = splitter.feed(QByteArrayView(c.line).sliced(at, std::min<qsizetype>(65536, c.line.size() - at)))
               .has_value();
    }
    EXPECT_EQ(ok, c.accepted) << c.what;
    EXPECT_EQ(splitter.tooLong(), !c.accepted) << c.what;
  }
}

TEST_F(ServiceIpcTest, ALineLongerThanAMebibyteDropsTheConnection) {
  connectNow();
  // No line end is ever sent, so the length alone has to trigger the drop.
  server.send("{\"type\":\"" + QByteArray(IpcLineSplitter::kMaxLineBytes, 'x'));
  ASSERT_TRUE(waitUntil([&] { return !events.isEmpty(); }));
  EXPECT_EQ(events, QList<QJsonObject>{kLossEvent});
}

TEST_F(ServiceIpcTest, RequestsCarryGrowingIdsAndGetTheirOwnResponses) {
  connectNow();
  // ordered_json keeps members in the order they were added, which the exact text comparison below
  // relies on.
  nlohmann::ordered_json config;
  config["type"] = "shadowsocks";
  config["port"] = 8388;
  // The gateway is passed before the server address, while the message carries server_ip first.
  auto first = ipc.vpnConnect(config, "192.168.1.1", "10.0.0.2");
  auto second = ipc.vpnDisconnect();
  ASSERT_TRUE(server.waitForLines(2));
  EXPECT_EQ(
      server.lines[0],
      R"({"type":"connect","config":{"type":"shadowsocks","port":8388},"server_ip":"10.0.0.2","gateway":"192.168.1.1","id":"1"})");
  EXPECT_EQ(server.lines[1], R"({"type":"disconnect","id":"2"})");
  // The answers come in reverse order, so each task can get its own only by matching the id. A
  // response with success false still arrives as a value, not as an error.
  server.send(
      "{\"type\":\"response\",\"id\":\"2\",\"success\":true}\n"
      "{\"type\":\"response\",\"id\":\"1\",\"success\":false,\"error\":\"e\"}\n");
  const auto a = QCoro::waitFor(first);
  const auto b = QCoro::waitFor(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->value("error").toString(), "e");
  EXPECT_EQ(b->value("id").toString(), "2");
  EXPECT_TRUE(events.isEmpty());

  // Ids go on across a reconnect.
  server.closeClient();
  // isConnected() may still be true just after the close; the second accepted connection proves
  // that this is the new one.
  ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 2 && ipc.isConnected(); }));
  auto third = ipc.vpnDisconnect();
  ASSERT_TRUE(server.waitForLines(3));
  EXPECT_EQ(server.lines[2], R"({"type":"disconnect","id":"3"})");
}

TEST_F(ServiceIpcTest, FailuresCarryKindAndText) {
  const auto notConnected = QCoro::waitFor(ipc.vpnDisconnect());
  ASSERT_FALSE(notConnected);
  EXPECT_EQ(notConnected.error().displayText(), "Bad state: Not connected to service");

  connectNow();
  // The server stays silent, so this waits out the 300 ms response time.
  const auto silent = QCoro::waitFor(ipc.vpnDisconnect());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().displayText(), "TimeoutException: Command timed out: disconnect");
  server.send("{\"type\":\"response\",\"id\":\"1\",\"success\":true}\n");  // too late: dropped
  EXPECT_TRUE(events.isEmpty());

  auto waiting = ipc.vpnDisconnect();
  // The request must be on the wire before the close, so that it is lost while waiting for its
  // answer.
  ASSERT_TRUE(server.waitForLines(2));
  server.closeClient();
  const auto lost = QCoro::waitFor(waiting);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().displayText(), "Bad state: Connection lost");
  EXPECT_EQ(events, QList<QJsonObject>{kLossEvent});
  // Reconnects by itself once the wait is over.
  EXPECT_TRUE(waitUntil([&] { return server.connectionCount() == 2 && ipc.isConnected(); }));
}

// From 10 ms the waits double to 80; the next would be 160 and is held at ten units, 100 ms.
TEST(ServiceIpcBackoffTest, ReconnectWaitsDoubleUpToTenUnitsAndResetOnSuccess) {
  const quint16 port = closedPort();
  ServiceIpc ipc(fastOptions(port));
  QSignalSpy scheduled(&ipc, &ServiceIpc::reconnectScheduled);
  EXPECT_FALSE(QCoro::waitFor(ipc.connect()));
  ASSERT_TRUE(waitUntil([&] { return scheduled.size() >= 7; }));
  QList<std::chrono::milliseconds> delays;
  for (int i = 0; i < 7; ++i) delays.append(scheduled[i][0].value<std::chrono::milliseconds>());
  EXPECT_EQ(delays,
            (QList<std::chrono::milliseconds>{10ms, 20ms, 40ms, 80ms, 100ms, 100ms, 100ms}));

  // The service comes back: the next loss starts again at one unit.
  TestServer back;
  // TestServer already listens on a port of its own and has to let go of it before it can take the
  // one the client keeps trying.
  back.stopListening();
  ASSERT_TRUE(back.listenAgain(port));
  // The setup gate's own attempt wins over the armed one.
  ASSERT_TRUE(QCoro::waitFor(ipc.connect()));
  ASSERT_TRUE(waitUntil([&] { return back.client() != nullptr; }));
  // The longest wait is 100 ms, so an attempt still armed would have connected by now and raised
  // the count to 2.
  QTest::qWait(150);  // past the wait of the attempt that was armed
  EXPECT_EQ(back.connectionCount(), 1);
  scheduled.clear();
  back.closeClient();
  ASSERT_TRUE(waitUntil([&] { return !scheduled.isEmpty(); }));
  EXPECT_EQ(scheduled[0][0].value<std::chrono::milliseconds>(), 10ms);
  ipc.dispose();
}

// After the service stopped, another program may listen on the control port: the app must not
// send it a single line (a connect request would carry the password).
TEST(ServiceIpcPeerTest, AListenerThatIsNotTheServiceCountsAsNoConnection) {
  TestServer impostor;
  auto options = fastOptions(impostor.port());
  // With an hour to the next attempt, the check is asked once and one reconnect is scheduled.
  options.reconnectUnit = 1h;
  std::vector<std::pair<quint16, quint16>> asked;
  // Returned text rejects the peer, where nullopt accepts it.
  options.notTheService = [&](quint16 localPort, quint16 port) -> std::optional<std::string> {
    asked.emplace_back(localPort, port);
    return "port " + std::to_string(port) + " is held by process 7, not by the service";
  };
  ServiceIpc ipc(options);
  QSignalSpy scheduled(&ipc, &ServiceIpc::reconnectScheduled);
  EXPECT_FALSE(QCoro::waitFor(ipc.connect()));
  EXPECT_FALSE(ipc.isConnected());
  ASSERT_EQ(asked.size(), 1u);
  // A local port other than 0 shows that the socket was already connected when the check ran.
  EXPECT_NE(asked[0].first, 0);
  EXPECT_EQ(asked[0].second, impostor.port());
  EXPECT_EQ(scheduled.size(), 1);
  const auto sent = QCoro::waitFor(ipc.vpnDisconnect());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().displayText(), "Bad state: Not connected to service");
  QTest::qWait(50);
  EXPECT_TRUE(impostor.lines.isEmpty());
  ipc.dispose();
}

// Disposing is not a loss: the pending request fails with its own text, eventsClosed fires once,
// and neither a loss event nor a reconnect follows.
TEST_F(ServiceIpcTest, DisposeEndsEverything) {
  connectNow();
  QSignalSpy closed(&ipc, &ServiceIpc::eventsClosed);
  QSignalSpy scheduled(&ipc, &ServiceIpc::reconnectScheduled);
  auto waiting = ipc.vpnDisconnect();
  ASSERT_TRUE(server.waitForLines(1));
  ipc.dispose();
  const auto disposed = QCoro::waitFor(waiting);
  ASSERT_FALSE(disposed);
  EXPECT_EQ(disposed.error().displayText(), "Bad state: Disposed");
  EXPECT_EQ(closed.size(), 1);
  EXPECT_FALSE(QCoro::waitFor(ipc.connect()));
  EXPECT_EQ(QCoro::waitFor(ipc.vpnDisconnect()).error().message, "Not connected to service");
  // Five reconnect units, long enough for a stray attempt to show up in the checks below.
  QTest::qWait(50);
  EXPECT_TRUE(scheduled.isEmpty());
  EXPECT_TRUE(events.isEmpty());
  EXPECT_EQ(server.connectionCount(), 1);
}

}  // namespace
