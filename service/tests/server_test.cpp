#include "server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "fake_runner.h"
#include "line_client.h"
#include "log.h"
#include "temp_dir.h"
#include "vpn_test_access.h"

namespace tessaril {
namespace {

using namespace std::chrono_literals;
using test::LineClient;
using testing::HasSubstr;
using testing::StartsWith;

asio::ip::tcp::endpoint anyLoopbackPort() {
  return {asio::ip::address_v4::loopback(), 0};
}

// The manager's own waits and checks, its programs started by a fake: a refused bring-up's
// tear-down must not run the machine's route and taskkill, which would end the children of any
// tunnel up at the time.
VpnOptions fakePrograms() {
  VpnOptions options;
  options.runner = std::make_shared<test::FakeRunner>();
  return options;
}

// Names the callers in the order their connections are accepted: the users queued, then a user
// of its own for each connection.
class AcceptOrderIdentity : public platform::PeerIdentity {
 public:
  Result<platform::Peer> identify(const asio::ip::tcp::endpoint&,
                                  const asio::ip::tcp::endpoint&) override {
    std::lock_guard lock(mu);
    platform::Peer peer;
    peer.pid = 1000;
    peer.session = 1;
    if (queued.empty()) {
      peer.user = "user-" + std::to_string(++count);
    } else {
      peer.user = queued.front();
      queued.pop_front();
    }
    return peer;
  }
  void queue(const std::string& user, int times) {
    std::lock_guard lock(mu);
    queued.insert(queued.end(), times, user);
  }

 private:
  std::mutex mu;
  std::deque<std::string> queued;
  int count = 0;
};

struct ServerFixture : testing::Test {
  ClientManager clients;
  ManualClock clock;
  VpnManager vpn{"bin", clients, clock.function(), fakePrograms()};
  std::shared_ptr<AcceptOrderIdentity> identity = std::make_shared<AcceptOrderIdentity>();
  Server server{vpn, clients, anyLoopbackPort(), identity};

  void SetUp() override { ASSERT_TRUE(server.Start()); }
  LineClient connect() { return LineClient(server.localEndpoint()); }

  // Each client is answered by its own ping once it is registered, so broadcasts reach it.
  void waitRegistered(LineClient& client) {
    client.send("{\"type\":\"ping\",\"id\":\"registered\"}\n");
    ASSERT_EQ(client.readLine(), R"({"type":"response","id":"registered","success":true})");
  }
};

const std::string kInvalid = R"({"type":"response","success":false,"error":"invalid json: )";

TEST_F(ServerFixture, AnswersEachLineOnTheSameConnection) {
  struct Case {
    std::string line;  // sent with a line feed
    std::string reply;
    bool replyIsPrefix = false;
  };
  const Case cases[] = {
      {R"({"type":"ping","id":"7"})", R"({"type":"response","id":"7","success":true})"},
      {R"({"type":"ping"})", R"({"type":"response","success":true})"},
      {"{\"TYPE\":\"status\",\"Id\":\"s\"}\r",
       R"({"type":"response","id":"s","success":true,"vpn_state":"disconnected"})"},
      {R"({"type":"capabilities","id":"c"})",
       R"({"type":"response","id":"c","success":true,)"
       R"("capabilities":["auto_reconnect","block_ipv6","kill_switch"]})"},
      {"{}", R"({"type":"response","success":false,"error":"unknown command: "})"},
      {"null", R"({"type":"response","success":false,"error":"unknown command: "})"},
      {R"({"type":"PING","id":"u"})",
       R"({"type":"response","id":"u","success":false,"error":"unknown command: PING"})"},
      {R"({"type":"ping","id":5})", kInvalid, true},
      {R"({"type":7,"id":"w"})",
       R"({"type":"response","id":"w","success":false,"error":"invalid json: )", true},
      {"hello", kInvalid + "parse error", true},
      {"   ", kInvalid + "parse error", true},
      {"[\"ping\"]", kInvalid, true},
  };
  LineClient client = connect();
  for (const auto& c : cases) {
    // Empty lines, with or without a carriage return, are skipped without a reply.
    client.send("\n\r\n" + c.line + "\n");
    auto reply = client.readLine();
    ASSERT_TRUE(reply) << c.line;
    if (c.replyIsPrefix) {
      EXPECT_THAT(*reply, StartsWith(c.reply)) << c.line;
    } else {
      EXPECT_EQ(*reply, c.reply) << c.line;
    }
  }
}

TEST_F(ServerFixture, StatusCarriesTheDurationWhileConnected) {
  VpnManagerTestAccess::set(vpn, kConnected, clock.now - 2900ms);
  LineClient client = connect();
  client.send(R"({"type":"status","id":"1"})"
              "\n");
  EXPECT_EQ(client.readLine(),
            R"({"type":"response","id":"1","success":true,"vpn_state":"connected","duration":2})");
}

std::string pingOfLength(std::size_t length) {
  std::string head = R"({"type":"ping","id":"big","pad":")";
  return head + std::string(length - head.size() - 2, 'a') + "\"}";
}

TEST_F(ServerFixture, TakesLinesThatFitTheBufferAndDropsLongerOnes) {
  LineClient fits = connect();
  fits.send(pingOfLength(1'048'574) + "\r\n");
  EXPECT_EQ(fits.readLine(), R"({"type":"response","id":"big","success":true})");
  fits.send(pingOfLength(1'048'575) + "\n");
  EXPECT_EQ(fits.readLine(), R"({"type":"response","id":"big","success":true})");

  LineClient tooLong = connect();
  tooLong.send(pingOfLength(1'048'576) + "\n");
  std::size_t replies = 99;
  EXPECT_TRUE(tooLong.waitForEnd(10s, &replies));
  EXPECT_EQ(replies, 0u);
}

TEST_F(ServerFixture, AnswersALastLineWithoutLineFeedAfterHalfClose) {
  LineClient client = connect();
  client.send(R"({"type":"ping","id":"a"})"
              "\n"
              R"({"type":"ping","id":"last"})");
  client.shutdownSend();
  EXPECT_EQ(client.readLine(), R"({"type":"response","id":"a","success":true})");
  EXPECT_EQ(client.readLine(), R"({"type":"response","id":"last","success":true})");
  EXPECT_TRUE(client.waitForEnd());
}

TEST_F(ServerFixture, SurvivesBadInputAndStaysUsable) {
  std::mt19937 random(42);
  std::string blob(256 * 1024, '\0');
  for (auto& byte : blob) byte = static_cast<char>(random());
  const std::string inputs[] = {
      "{\"type\":\"ping\",\"id\":\"\xff\xfe\"}",
      "{\"type\":\"\xc3\",\"id\":\"ok\"}",
      std::string(1'000'000, '['),
      std::string(400'000, '{'),
      blob,
  };
  for (const auto& input : inputs) {
    LineClient client = connect();
    waitRegistered(client);
    client.send(input + "\n" + R"({"type":"ping","id":"after"})" + "\n");
    // Whatever the garbage produced, the connection answers the ping that follows it.
    for (;;) {
      auto reply = client.readLine();
      ASSERT_TRUE(reply) << input.substr(0, 40);
      if (*reply == R"({"type":"response","id":"after","success":true})") break;
      EXPECT_THAT(*reply, HasSubstr(R"("error":"invalid json: )"));
    }
  }

  // Clients that vanish mid-line or reset do no harm either.
  for (int i = 0; i < 20; ++i) {
    LineClient client = connect();
    client.send(i % 2 ? R"({"type":"ping","id)"
                      : R"({"type":"ping"})"
                        "\n");
    client.reset();
  }
  LineClient later = connect();
  waitRegistered(later);
}

TEST_F(ServerFixture, AFirstLineThatIsNotAnObjectRequestIsAnsweredAndEndsTheConnection) {
  struct Case {
    std::string first;
    std::string reply;  // a prefix
  };
  const Case cases[] = {
      // A TLS greeting: binary bytes, then whatever a page chose, on one line.
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\xaa\0", 13), kInvalid},
      {"null", R"({"type":"response","success":false,"error":"unknown command: "})"},
      {"[{\"type\":\"disconnect\"}]", kInvalid},
      {"\"disconnect\"", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.first));
    VpnManagerTestAccess::set(vpn, kConnected, clock.now);
    LineClient client = connect();
    client.send("\r\n" + c.first + "\n" + R"({"type":"disconnect","id":"d"})" + "\n");
    auto reply = client.readLine();
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, StartsWith(c.reply));
    std::size_t more = 99;
    EXPECT_TRUE(client.waitForEnd(10s, &more));
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(vpn.State(), kConnected) << "the disconnect after the first line ran";
  }
}

TEST_F(ServerFixture, BroadcastsReachEveryClientAndRepliesOnlyTheRequester) {
  LineClient a = connect(), b = connect();
  waitRegistered(a);
  waitRegistered(b);
  a.send(R"({"type":"ping","id":"only-a"})"
         "\n");
  EXPECT_EQ(a.readLine(), R"({"type":"response","id":"only-a","success":true})");
  clients.Broadcast({kConnecting, 0, ""});
  for (auto* client : {&a, &b}) {
    EXPECT_EQ(client->readLine(), R"({"type":"stateChanged","vpn_state":"connecting"})");
  }
}

TEST_F(ServerFixture, AClientThatStopsReadingHoldsUpNobodyAndIsDropped) {
  constexpr int kReaders = 4, kEvents = 3000;
  LineClient stalled = connect();
  waitRegistered(stalled);
  std::deque<LineClient> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back(server.localEndpoint());
    waitRegistered(readers.back());
  }

  // Each event is large (4 KiB), so the stalled client's share far outgrows what the kernel
  // buffers and the server's backlog limit hold.
  std::vector<std::atomic<int>> received(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEvents; ++n) {
        auto line = readers[i].readLine(20s);
        if (!line || line->find("\"reason\":\"" + std::to_string(n) + " ") == std::string::npos) {
          return;
        }
        ++received[i];
      }
    });
  }
  std::string padding(4096, 'x');
  auto slowestReader = [&] {
    int least = kEvents;
    for (auto& count : received) least = std::min(least, count.load());
    return least;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int n = 0; n < kEvents; ++n) {
    clients.Broadcast({kDisconnected, 0, std::to_string(n) + " " + padding});
    // Paced like real events: the readers keep up, only the stalled client falls behind.
    while (n - slowestReader() > 64 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(received[i], kEvents) << "reader " << i;

  std::size_t stalledGot = 0;
  EXPECT_TRUE(stalled.waitForEnd(20s, &stalledGot)) << stalledGot;
  EXPECT_LT(stalledGot, static_cast<std::size_t>(kEvents));
}

TEST_F(ServerFixture, AfterStopRefusesNewClientsButServesOpenOnes) {
  LineClient open = connect();
  waitRegistered(open);
  server.Stop();
  EXPECT_THROW(connect(), asio::system_error);
  open.send(R"({"type":"ping","id":"still"})"
            "\n");
  EXPECT_EQ(open.readLine(), R"({"type":"response","id":"still","success":true})");
  // No task starts any more: a connect is refused, a disconnect is left to the stop's tear-down.
  open.send(R"({"type":"connect","id":"c"})"
            "\n"
            R"({"type":"disconnect","id":"d"})"
            "\n");
  EXPECT_EQ(
      open.readLine(),
      R"({"type":"response","id":"c","success":false,"error":"service stopping","vpn_state":"disconnected"})");
  EXPECT_EQ(open.readLine(),
            R"({"type":"response","id":"d","success":true,"vpn_state":"disconnected"})");
}

// Clients are answered again within `limit`; a client the server closed at once counts as not.
bool answersANewClient(const asio::ip::tcp::endpoint& endpoint,
                       std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      LineClient client(endpoint);
      client.send("{\"type\":\"ping\",\"id\":\"new\"}\n");
      if (client.readLine(1s) == R"({"type":"response","id":"new","success":true})") return true;
    } catch (const asio::system_error&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(ServerFixture, ClosesConnectionsBeyondTheLimitAndLogsOncePerBurst) {
  test::TempDir dir;
  const auto logFile = dir.path() / "tessaril-svc.log";
  ASSERT_TRUE(openLogFile(logFile));
  std::deque<LineClient> served;
  for (int i = 0; i < 64; ++i) {
    served.emplace_back(server.localEndpoint());
    waitRegistered(served.back());
  }
  for (int i = 0; i < 3; ++i) {
    LineClient refused = connect();
    refused.send("{\"type\":\"ping\"}\n");
    std::size_t replies = 99;
    EXPECT_TRUE(refused.waitForEnd(10s, &replies));
    EXPECT_EQ(replies, 0u);
  }
  served.pop_front();
  EXPECT_TRUE(answersANewClient(server.localEndpoint()));
  closeLogFile();
  const std::string log = test::readFile(logFile);
  const std::string refusal = "[Server] 64 clients connected, closing new connections";
  EXPECT_NE(log.find(refusal), std::string::npos) << log;
  EXPECT_EQ(log.find(refusal), log.rfind(refusal)) << "logged once for the burst";
}

TEST_F(ServerFixture, OneUsersConnectionsLeaveTheOthersTheirShare) {
  identity->queue("alice", 9);
  identity->queue("bob", 1);
  std::deque<LineClient> alice;
  for (int i = 0; i < 8; ++i) {
    alice.emplace_back(server.localEndpoint());
    waitRegistered(alice.back());
  }
  LineClient ninth = connect();
  ninth.send("{\"type\":\"ping\"}\n");
  std::size_t replies = 99;
  EXPECT_TRUE(ninth.waitForEnd(10s, &replies));
  EXPECT_EQ(replies, 0u);
  LineClient bob = connect();
  waitRegistered(bob);
  // One of Alice's goes: her next connection takes its place.
  alice.pop_front();
  identity->queue("alice", 1000);
  EXPECT_TRUE(answersANewClient(server.localEndpoint()));
}

TEST_F(ServerFixture, RequestsPipelinedByTheThousandAreAllAnsweredAtBoundedCost) {
  test::TempDir dir;
  const auto logFile = dir.path() / "tessaril-svc.log";
  ASSERT_TRUE(openLogFile(logFile));
  VpnManagerTestAccess::set(vpn, kConnected, clock.now);
  LineClient flood = connect();
  waitRegistered(flood);
  constexpr int kLines = 2000;
  std::string lines;
  for (int i = 0; i < kLines; ++i)
    lines += R"({"type":"disconnect","id":"d"})"
             "\n";
  const auto floodStart = std::chrono::steady_clock::now();
  flood.send(lines);
  int answered = 0, busy = 0;
  while (answered < kLines) {
    auto line = flood.readLine();
    ASSERT_TRUE(line) << answered << " answered";
    const auto reply = nlohmann::json::parse(*line);
    if (reply.value("type", "") != "response") continue;
    ++answered;
    if (reply.value("success", false)) continue;
    EXPECT_EQ(reply.value("error", ""), "busy");
    ++busy;
  }
  EXPECT_EQ(vpn.State(), kDisconnected);
  RecordProperty("busy", busy);
  // The flood's user has used up its share of the log; another user's lines are still written.
  LineClient other = connect();
  waitRegistered(other);
  closeLogFile();
  const std::string log = test::readFile(logFile);
  std::size_t logged = 0;
  for (auto at = log.find("Disconnect request"); at != std::string::npos;
       at = log.find("Disconnect request", at + 1)) {
    ++logged;
  }
  // A hundred at once, then one more every two seconds the flood took (long under sanitizers).
  const auto took = std::chrono::steady_clock::now() - floodStart;
  EXPECT_LE(logged, 100u + std::size_t(took / std::chrono::seconds(2)) + 1);
  EXPECT_NE(log.find("Client connected: 127.0.0.1:" + std::to_string(other.localPort())),
            std::string::npos);
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The process's address space in KiB, as the system counts it (sanitizers reserve their own).
long addressSpaceKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

TEST_F(ServerFixture, IdleClientsCostLittleMemory) {
  LineClient first = connect();
  waitRegistered(first);
  const long before = addressSpaceKiB();
  std::deque<LineClient> idle;
  for (int i = 0; i < 60; ++i) {
    idle.emplace_back(server.localEndpoint());
    waitRegistered(idle.back());
  }
  // A long line takes its room only while it is read.
  idle.front().send(pingOfLength(1'000'000) + "\n");
  EXPECT_EQ(idle.front().readLine(), R"({"type":"response","id":"big","success":true})");
  const long grown = addressSpaceKiB() - before;
  EXPECT_LT(grown, 16 * 1024) << "60 idle clients took " << grown << " KiB";
}
#endif

// Not under the sanitizers: their runtimes need descriptors of their own at the low limit.
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(ServerFixture, KeepsAcceptingAfterAFailedAccept) {
  // Descriptors run out: the test's own clients take the last ones, so the server's accept of a
  // waiting connection fails. Once they are back, a new client must be served again.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::deque<LineClient> hogs;
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  try {
    for (int i = 0; i < 64; ++i) hogs.emplace_back(server.localEndpoint());
  } catch (const asio::system_error&) {
  }
  std::this_thread::sleep_for(200ms);  // the server meets the limit meanwhile
  hogs.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(answersANewClient(server.localEndpoint()));
}
#endif

TEST_F(ServerFixture, LogsOnlyTheStartOfWhatAClientSends) {
  test::TempDir dir;
  const auto logFile = dir.path() / "tessaril-svc.log";
  ASSERT_TRUE(openLogFile(logFile));
  LineClient client = connect();
  const std::string huge(500'000, '9');
  for (int i = 0; i < 3; ++i) {
    client.send(R"({"type":"connect","id":"c","server_ip":")" + huge + R"(","gateway":")" + huge +
                "\"}\n");
    // The manager's directory does not exist: each bring-up fails at once.
    ASSERT_TRUE(client.readLine());
  }
  closeLogFile();
  const std::string log = test::readFile(logFile);
  EXPECT_LT(log.size(), 8192u) << log.substr(0, 400);
  EXPECT_NE(log.find("server_ip=" + std::string(64, '9') + "\u2026 gateway="), std::string::npos);
}

TEST_F(ServerFixture, ReportsAnEndpointInUse) {
  Server second(vpn, clients, server.localEndpoint());
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(
      started.error().message(),
      StartsWith("listen 127.0.0.1:" + std::to_string(server.localEndpoint().port()) + ": "));
}

TEST(ServerEnd, ClosesAConnectionWhoseWriteAPeerNeverTakes) {
  ClientManager clients;
  VpnManager vpn("bin", clients, &std::chrono::steady_clock::now, fakePrograms());
  std::optional<LineClient> stalled;
  {
    Server server(vpn, clients, anyLoopbackPort());
    ASSERT_TRUE(server.Start());
    stalled.emplace(server.localEndpoint());
    stalled->send("{\"type\":\"ping\"}\n");
    ASSERT_TRUE(stalled->readLine());
    // Far more than the kernel buffers hold: the write stays in flight while nobody reads.
    clients.Broadcast({kDisconnected, 0, std::string(32 << 20, 'x')});
  }  // must return rather than wait for the write
  EXPECT_TRUE(stalled->waitForEnd());
}

TEST(ServerTasks, AreJoinedWhenTheServerGoes) {
  ClientManager clients;
  VpnManager vpn("bin", clients, &std::chrono::steady_clock::now, fakePrograms());
  std::atomic<int> finished = 0;
  {
    Server server(vpn, clients, anyLoopbackPort());
    ASSERT_TRUE(server.Start());
    for (int i = 0; i < 3; ++i) {
      server.runTask([&] {
        std::this_thread::sleep_for(50ms);
        ++finished;
        return std::optional<Response>();
      });
    }
  }
  EXPECT_EQ(finished, 3);
}

TEST_F(ServerFixture, ATaskThatThrowsIsLoggedAndServingGoesOn) {
  ASSERT_EQ(server.runTask(
                []() -> std::optional<Response> { throw std::runtime_error("out of memory"); }),
            RequestHandler::TaskStart::started);
  LineClient client = connect();
  waitRegistered(client);
}

TEST(ServerTasks, NoneStartsWhileTheServerGoes) {
  ClientManager clients;
  VpnManager vpn("bin", clients, &std::chrono::steady_clock::now, fakePrograms());
  // Requests keep coming while the server is destroyed: a task started after its final join
  // would end the process.
  for (int round = 0; round < 10; ++round) {
    std::optional<Server> server;
    server.emplace(vpn, clients, anyLoopbackPort());
    ASSERT_TRUE(server->Start());
    LineClient client(server->localEndpoint());
    std::atomic<bool> sending = true;
    std::thread flood([&] {
      asio::error_code ec;
      while (sending && !ec) {
        client.send("{\"type\":\"disconnect\"}\n", ec);
        std::this_thread::sleep_for(100us);
      }
    });
    std::this_thread::sleep_for(20ms);
    server.reset();
    sending = false;
    flood.join();
  }
}

}  // namespace
}  // namespace tessaril
