// The tunnel manager's logic around its processes: state machine, interleavings, health watch,
// tear-down and the configuration file, with a fake process runner and short waits. The real
// processes and tools are exercised by the black-box tests in the simulated world.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "clients.h"
#include "common/platform/path_text.h"
#include "common/platform/system_paths.h"
#include "core_config.h"
#include "fake_runner.h"
#include "vpn.h"
#include "vpn_test_access.h"

namespace tessaril {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::Call;
using test::FakeRunner;
using test::fastOptions;

// A control client that keeps every event line it is sent.
class EventLog : public Client {
 public:
  // Runs on the thread that broadcasts, which may be a connecting one or the health watch, so the
  // list is locked and waiting tests are woken.
  void send(std::shared_ptr<const std::string> line) override {
    std::lock_guard lock(mu);
    received.push_back(json::parse(*line));
    cv.notify_all();
  }
  // "connecting", "disconnected(reason)", …: the events so far, once at least `n` arrived.
  std::vector<std::string> waitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    // Running out of time is no error here: the caller gets what has come and its comparison
    // fails. With n = 0 this is a snapshot taken at once. Asking for one event more than expected,
    // with a short limit, shows that no further one comes.
    cv.wait_for(lock, limit, [&] { return received.size() >= n; });
    std::vector<std::string> out;
    for (const auto& e : received) {
      std::string s = e.at("vpn_state");
      // An event with state "disconnected" and reason "service stopping" becomes
      // "disconnected(service stopping)", so one string compare covers both fields.
      if (e.contains("reason")) s += "(" + e["reason"].get<std::string>() + ")";
      out.push_back(s);
    }
    return out;
  }
  // The events as they came, once at least `n` arrived.
  std::vector<json> lines(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return received.size() >= n; });
    // Returned as a copy made under the lock, so a test can read it while more events arrive.
    return received;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> received;
};

// A loopback port that accepts connections, standing in for the proxy core's SOCKS port.
class OpenPort {
 public:
  // Port 0 lets the system pick a free port. Nothing here calls accept: the system completes
  // connections from the listen queue, which is enough for a check that merely connects.
  OpenPort() : acceptor(io, {asio::ip::address_v4::loopback(), 0}) {}
  int port() const { return acceptor.local_endpoint().port(); }

 private:
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
};

// A loopback port nothing listens on.
int closedPort() {
  // The temporary closes its socket when the statement ends, so the number returned belongs to a
  // port that was just given back.
  return OpenPort().port();
}

// What a table case's own manager is made of: its own fake Windows, event log and options.
struct CaseWorld {
  explicit CaseWorld(json config) : cfg(std::move(config)) { clients.Add(events); }
  // Must stay above `options`, whose initializer passes this runner to fastOptions.
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  ClientManager clients;
  json cfg;
  VpnOptions options = fastOptions(runner);
};

class VpnManagerTest : public testing::Test {
 protected:
  // The process id keeps test programs running side by side apart. Tests in one process share the
  // name, which works because TearDown removes the folder each time.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("tessaril-vpn-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    clients.Add(events);
  }
  void TearDown() override {
    // The manager has to end before anything else: its threads may still use the folder, the
    // clock, the clients and the holds, and the holds are declared after it and would be destroyed
    // earlier.
    manager.reset();
    std::filesystem::remove_all(dir);
  }

  // Replaces the manager of an earlier call, so a reference returned before is no longer valid.
  // The clock it gets reads `now`, which moves only when a test moves it.
  VpnManager& vpn(VpnOptions options) {
    manager = std::make_unique<VpnManager>(
        dir, clients, [this] { return now.load(); }, options);
    return *manager;
  }
  VpnManager& vpn() { return vpn(fastOptions(runner)); }

  // No health watch runs: no child is asked after during four periods.
  void expectNoMoreHealthChecks() {
    std::this_thread::sleep_for(50ms);  // lets a check that was under way finish
    // The count is compared with itself later and not with zero, since checks made while the
    // tunnel was up are counted too.
    const auto checks = runner->childQueries();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runner->childQueries(), checks);
  }

  json config() const { return {{"server", "example.net"}, {"socks_port", socksPort.port()}}; }

  // A meeting point of two threads: the held one sets `reached` and blocks on `released`, while
  // the test waits for `reached`, acts and then sets `release`. `holds` keeps a plain pointer to
  // it, so it must live as long as the runner may be called.
  struct Hold {
    std::promise<void> release;
    // Taken from `release`, which therefore has to be declared above it.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> reached;
    std::atomic<bool> once = false;
  };

  // Holds the first call that `matches` (only the first: later ones run through) until the test
  // sets `hold.release`, so it can act in the middle of a bring-up or tear-down. Every hold is
  // set before the manager runs.
  void holdFirst(Hold& hold, std::function<bool(const Call&)> matches) {
    holds.emplace_back(std::move(matches), &hold);
    runner->onCall = [this](const Call& c) {
      for (auto& [matchesCall, pending] : holds) {
        // The match is tested first, so that a different call does not use up the hold. The
        // exchange lets one thread through if two match at once; setting `reached` a second time
        // would throw.
        if (matchesCall(c) && !pending->once.exchange(true)) {
          pending->reached.set_value();
          pending->released.wait();
        }
      }
    };
  }
  void holdFirstStart(std::string image) {
    holdFirst(held, [image](const Call& c) { return c.program == image; });
  }

  std::filesystem::path dir;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  ClientManager clients;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::atomic<VpnManager::TimePoint> now{VpnManager::TimePoint{} + 1h};
  OpenPort socksPort;
  std::unique_ptr<VpnManager> manager;
  std::vector<std::pair<std::function<bool(const Call&)>, Hold*>> holds;
  Hold held;
};

TEST_F(VpnManagerTest, ConnectAndDisconnectMoveThroughTheFourStates) {
  auto& m = vpn();
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1").has_value());
  EXPECT_EQ(m.State(), "connected");
  EXPECT_EQ(events->waitFor(2), (std::vector<std::string>{"connecting", "connected"}));
  now = now.load() + 2900ms;
  // 2.9 seconds count as 2: the duration is in whole seconds, rounded down.
  EXPECT_EQ(m.Duration(), 2);
  EXPECT_TRUE(runner->runs("quorlink.exe"));
  EXPECT_TRUE(runner->runs("tun2socks.exe"));

  ASSERT_TRUE(m.Disconnect().has_value());
  EXPECT_EQ(m.State(), "disconnected");
  EXPECT_EQ(m.Duration(), 0);
  EXPECT_EQ(events->waitFor(4),
            (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected"}));
  EXPECT_FALSE(runner->runs("quorlink.exe"));
  EXPECT_FALSE(runner->runs("tun2socks.exe"));
}

TEST_F(VpnManagerTest, ConnectWhileUpFailsAndChangesNothing) {
  auto& m = vpn();
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1").has_value());
  // Cleared so that the counts below cover the refused connect alone.
  runner->clearCalls();
  auto again = m.Connect(config(), "203.0.113.5", "192.168.1.1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "already connected");
  EXPECT_EQ(m.State(), "connected");
  EXPECT_EQ(events->waitFor(2, 100ms).size(), 2u);
  EXPECT_EQ(runner->count("route"), 0u);
  // A bring-up also kills the two programs by image name, which here would end the live tunnel, so
  // the refusal must come before that.
  EXPECT_EQ(runner->count("taskkill"), 0u);
}

TEST_F(VpnManagerTest, DisconnectWhileDisconnectedDoesNothing) {
  auto& m = vpn();
  ASSERT_TRUE(m.Disconnect().has_value());
  // Asks for one event that must not come, so this takes the full 100 ms.
  EXPECT_TRUE(events->waitFor(1, 100ms).empty());
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(VpnManagerTest, SecondConnectDuringBringUpIsRefused) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> reached;
  // The flag sits behind a shared pointer because std::function needs a callable it can copy, and
  // a once_flag cannot be copied.
  runner->onCall = [&, once = std::make_shared<std::once_flag>()](const Call& c) {
    if (c.program == "quorlink.exe") {
      std::call_once(*once, [&] { reached.set_value(); });
      released.wait();
    }
  };
  auto& m = vpn();
  auto first = std::async(std::launch::async, [&] { return m.Connect(config(), "", ""); });
  // From here on the first connect is known to be inside its bring-up, so the second one cannot
  // get in ahead of it.
  reached.get_future().wait();
  auto second = m.Connect(config(), "203.0.113.5", "192.168.1.1");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "already connecting");
  // Must come before first.get(), which would otherwise wait for a thread that is still held.
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(events->waitFor(2), (std::vector<std::string>{"connecting", "connected"}));
}

TEST_F(VpnManagerTest, DisconnectDuringBringUpTearsDownAndTheBringUpFailsLater) {
  std::promise<void> started;
  runner->onCall = [&, once = std::make_shared<std::once_flag>()](const Call& c) {
    if (c.program == "quorlink.exe") std::call_once(*once, [&] { started.set_value(); });
  };
  auto& m = vpn();
  auto cfg = config();
  // With nothing listening there, the bring-up stays in its wait for the port until the 300 ms
  // limit, which leaves time for the disconnect.
  cfg["socks_port"] = closedPort();
  auto connect =
      std::async(std::launch::async, [&] { return m.Connect(cfg, "203.0.113.5", "192.168.1.1"); });
  started.get_future().wait();  // bring-up now waits for the SOCKS port
  ASSERT_TRUE(m.Disconnect().has_value());
  EXPECT_EQ(m.State(), "disconnected");
  // The disconnect does not cut the wait short. The bring-up runs into its own limit, tears down a
  // second time and broadcasts another "disconnected", now with the reason.
  auto result = connect.get();
  ASSERT_FALSE(result.has_value());
  const std::string reason =
      "socks port: port " + std::to_string(cfg["socks_port"].get<int>()) + " not ready after 300ms";
  EXPECT_EQ(result.error().message(), reason);
  EXPECT_EQ(events->waitFor(4),
            (std::vector<std::string>{"connecting", "disconnecting", "disconnected",
                                      "disconnected(" + reason + ")"}));
  // Both tear-downs ran their kill commands.
  EXPECT_EQ(runner->count("taskkill /F /IM quorlink.exe"), 3u);
}

TEST_F(VpnManagerTest, BringUpThatOutlivesADisconnectStillEndsConnected) {
  holdFirstStart("quorlink.exe");
  auto& m = vpn();
  auto first = std::async(std::launch::async, [&] { return m.Connect(config(), "", ""); });
  held.reached.get_future().wait();
  ASSERT_TRUE(m.Disconnect().has_value());
  // The gate is open again: a second bring-up runs to the end, with its own health watch.
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1").has_value());
  held.release.set_value();
  // The first bring-up goes on and sets the state it names; its watch replaces the second's.
  ASSERT_TRUE(first.get().has_value());
  EXPECT_EQ(m.State(), "connected");
  // The first bring-up gives the first "connecting" and the last "connected"; the disconnect and
  // the whole second bring-up lie in between.
  EXPECT_EQ(events->waitFor(6),
            (std::vector<std::string>{"connecting", "disconnecting", "disconnected", "connecting",
                                      "connected", "connected"}));
  ASSERT_TRUE(m.Disconnect().has_value());
  // If the first bring-up's watch had been added beside the second's instead of replacing it, one
  // of them would still be asking after its children here.
  expectNoMoreHealthChecks();
}

TEST_F(VpnManagerTest, RoutesOfABringUpThatOutlivesADisconnectGoWithTheNextTearDown) {
  holdFirstStart("quorlink.exe");
  auto& m = vpn();
  auto first = std::async(std::launch::async,
                          [&] { return m.Connect(config(), "203.0.113.5", "192.168.1.1"); });
  held.reached.get_future().wait();
  ASSERT_TRUE(m.Disconnect().has_value());
  held.release.set_value();
  ASSERT_TRUE(first.get().has_value());
  ASSERT_EQ(runner->count("route add"), 5u);

  runner->clearCalls();
  // The first disconnect ran before these routes existed, so this one must still know the server
  // address and delete all five.
  ASSERT_TRUE(m.Disconnect().has_value());
  EXPECT_EQ(runner->count("route delete"), 5u);
  EXPECT_EQ(runner->count("route delete 203.0.113.5"), 1u);
}

TEST_F(VpnManagerTest, TearDownThatABringUpOutlivesLeavesTheTunnelToTheNextTearDown) {
  Hold routesHeld, killHeld;
  // A bring-up runs taskkill too. The flag keeps the second hold from catching that call instead
  // of the one made by the tear-down.
  std::atomic<bool> tearingDown = false;
  holdFirst(routesHeld, [](const Call& c) { return c.line().starts_with("route add"); });
  holdFirst(killHeld, [&](const Call& c) { return tearingDown && c.program == "taskkill"; });
  auto& m = vpn();
  auto connect = std::async(std::launch::async,
                            [&] { return m.Connect(config(), "203.0.113.5", "192.168.1.1"); });
  routesHeld.reached.get_future().wait();
  tearingDown = true;
  auto disconnect = std::async(std::launch::async, [&] { return m.Disconnect(); });
  // The tear-down has deleted the routes and ended the children; the bring-up adds its routes
  // only now and ends connected before the tear-down has finished.
  killHeld.reached.get_future().wait();
  // The order matters: the routes are released first and the connect runs to its end while the
  // tear-down is still held at its kill. Only then may the tear-down finish.
  routesHeld.release.set_value();
  ASSERT_TRUE(connect.get().has_value());
  killHeld.release.set_value();
  ASSERT_TRUE(disconnect.get().has_value());

  // The finished tear-down left the tunnel to its watch, which finds the children gone and takes
  // the routes with it.
  EXPECT_EQ(events->waitFor(5),
            (std::vector<std::string>{"connecting", "disconnecting", "connected", "disconnecting",
                                      "disconnected"}));
  EXPECT_EQ(m.State(), "disconnected");
  const auto lines = runner->lines();
  // Searches from the end, so it finds the last "route add". The range from rbegin up to it holds
  // the lines that came after, and all five deletions have to be among them.
  const auto lastAdd = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
    return l.starts_with("route add");
  });
  EXPECT_EQ(std::count_if(lines.rbegin(), lastAdd,
                          [](const std::string& l) { return l.starts_with("route delete"); }),
            5);
  expectNoMoreHealthChecks();
}

TEST_F(VpnManagerTest, StopEndsABringUpAtItsNextStepAndRefusesConnects) {
  struct Case {
    std::string name;
    // The hook runs on the connecting thread, so the stop arrives exactly between two steps of the
    // bring-up.
    std::string stopAt;  // the stop comes as this call is made
    std::function<void(FakeRunner&, json&, VpnOptions&)> arrange;
  };
  const Case cases[] = {
      {"waiting for the port", "quorlink.exe",
       [](FakeRunner&, json& c, VpnOptions& o) {
         c["socks_port"] = closedPort();
         // Far longer than the usual limit: a bring-up that missed the stop would end much later
         // and with a timeout as its error, not with "service stopping".
         o.portTimeout = 20s;
       }},
      {"waiting for the adapter", "tun2socks.exe",
       [](FakeRunner& r, json&, VpnOptions& o) {
         r.setAdapterAppears(false);
         o.adapterTimeout = 20s;
       }},
      {"before the routes", "powershell", [](FakeRunner&, json&, VpnOptions&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own manager, because one that was told to stop refuses every later
    // connect.
    CaseWorld w(config());
    c.arrange(*w.runner, w.cfg, w.options);
    VpnManager m(dir, w.clients, &std::chrono::steady_clock::now, w.options);
    // Set after the manager is built, since the hook calls it. The manager is declared after the
    // world and so is destroyed before the runner it uses.
    w.runner->onCall = [&](const Call& call) {
      if (call.program == c.stopAt) m.BeginStop();
    };
    auto result = m.Connect(w.cfg, "203.0.113.5", "192.168.1.1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "service stopping");
    EXPECT_EQ(w.events->waitFor(2),
              (std::vector<std::string>{"connecting", "disconnected(service stopping)"}));
    EXPECT_EQ(w.runner->count("route add"), 0u);
    EXPECT_FALSE(w.runner->runs("quorlink.exe"));
    EXPECT_FALSE(w.runner->runs("tun2socks.exe"));

    w.runner->clearCalls();
    auto again = m.Connect(w.cfg, "203.0.113.5", "192.168.1.1");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "service stopping");
    // The refusal comes before any process is started and, as the next line shows, without an
    // event.
    EXPECT_TRUE(w.runner->calls().empty());
    EXPECT_EQ(w.events->waitFor(3, 100ms).size(), 2u);
  }
}

TEST_F(VpnManagerTest, SecondDisconnectDuringTearDownReturnsAtOnce) {
  auto& m = vpn();
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1").has_value());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> reached;
  runner->onCall = [&, once = std::make_shared<std::once_flag>()](const Call& c) {
    // Holding the first route deletion keeps the tear-down in the state "disconnecting" while the
    // second disconnect comes in.
    if (c.line().starts_with("route delete")) {
      std::call_once(*once, [&] { reached.set_value(); });
      released.wait();
    }
  };
  auto first = std::async(std::launch::async, [&] { return m.Disconnect(); });
  reached.get_future().wait();
  EXPECT_EQ(m.State(), "disconnecting");
  EXPECT_TRUE(m.Disconnect().has_value());  // would hang here if it waited for the first
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(events->waitFor(4),
            (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected"}));
}

TEST_F(VpnManagerTest, HealthWatchDropsTheTunnelWhenAChildIsGone) {
  auto& m = vpn();
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1").has_value());
  // The fake ends the child as if it had exited by itself. The watch then runs the full tear-down,
  // which also ends the other child and deletes the routes.
  runner->endImage("tun2socks.exe");
  EXPECT_EQ(events->waitFor(4),
            (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected"}));
  EXPECT_EQ(m.State(), "disconnected");
  EXPECT_FALSE(runner->runs("quorlink.exe"));
  EXPECT_EQ(runner->count("route delete"), 5u);
}

TEST_F(VpnManagerTest, HealthWatchNoticesAChildsEndWithoutWaitingForItsTick) {
  auto options = fastOptions(runner);
  // With a tick of an hour, only the end of the child itself can wake the watch within the five
  // seconds the test waits.
  options.healthPeriod = std::chrono::hours(1);
  auto& m = vpn(options);
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1").has_value());
  runner->endImage("quorlink.exe");
  EXPECT_EQ(events->waitFor(4),
            (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected"}));
}

TEST_F(VpnManagerTest, HealthWatchDropsTheTunnelWhenAnotherProgramHoldsTheSocksPort) {
  auto& m = vpn();
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1").has_value());
  // A listener that came after the bring-up's check (address reuse beside the core's).
  runner->squat(socksPort.port());
  EXPECT_EQ(events->waitFor(4),
            (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected"}));
  EXPECT_FALSE(runner->runs("quorlink.exe"));
}

TEST_F(VpnManagerTest, HealthWatchGoesByItsOwnChildrenAndStopsForGoodOnDisconnect) {
  auto& m = vpn();
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1").has_value());
  // The core ends; a program of the user's that bears its image name does not hide that.
  runner->endImage("quorlink.exe");
  runner->startStranger("quorlink.exe");
  EXPECT_EQ(events->waitFor(4),
            (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected"}));
  // The watch asks after the children it started and does not search the process list by name,
  // where the stranger would pass for the core.
  EXPECT_EQ(runner->count("tasklist"), 0u);

  // The same manager can connect again after the watch dropped its tunnel, and it gets a new
  // watch.
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1").has_value());
  const auto checks = runner->childQueries();
  std::this_thread::sleep_for(200ms);  // four periods: the watch checks while healthy
  // Four periods of 50 ms pass; two more queries are enough, which leaves room for a slow machine.
  EXPECT_GE(runner->childQueries(), checks + 2);
  EXPECT_EQ(m.State(), "connected");
  ASSERT_TRUE(m.Disconnect().has_value());
  expectNoMoreHealthChecks();
}

TEST_F(VpnManagerTest, ChildrenAndTheConfigPathReachProcessCreationAsUtf8) {
  // Holds both characters outside ASCII and a blank, so a wrong text conversion or a path split at
  // the blank would show.
  const auto binDir = dir / u8"日本語 フォルダ";
  std::filesystem::create_directories(binDir);
  VpnManager m(
      binDir, clients, [this] { return now.load(); }, fastOptions(runner));
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1").has_value());
  // The separator is a wide character on Windows. Narrowing it loses nothing, as both slashes are
  // ASCII.
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  const std::string programDir = platform::utf8Text(dir) + sep + "日本語 フォルダ" + sep;
  std::map<std::string, Call> started;
  // emplace keeps the first call of each program and ignores later ones with the same name.
  for (const auto& c : runner->calls()) started.emplace(c.program, c);
  EXPECT_EQ(started.at("quorlink.exe").path, programDir + "quorlink.exe");
  EXPECT_EQ(started.at("quorlink.exe").args,
            (std::vector<std::string>{"-f", programDir + "ss-config.yaml"}));
  EXPECT_EQ(started.at("tun2socks.exe").path, programDir + "tun2socks.exe");
  ASSERT_TRUE(m.Disconnect().has_value());
}

TEST_F(VpnManagerTest, AddressesThatAreNotIPv4NeverReachTheRouteTool) {
  auto& m = vpn();
  // "-f" in place of an address would tell the Windows route tool to clear its table. Without a
  // usable gateway the three host routes are left out, and the two halves through the tunnel
  // remain.
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "-f").has_value());
  EXPECT_EQ(runner->count("route add"), 2u);
  EXPECT_EQ(runner->count("route add 0.0.0.0 mask 128.0.0.0 198.18.0.1 if 17 metric 1"), 1u);
  ASSERT_TRUE(m.Disconnect().has_value());

  // Without a server address the connect still succeeds, and tear-down deletes no route.
  runner->clearCalls();
  ASSERT_TRUE(m.Connect(config(), "", "192.168.1.1").has_value());
  EXPECT_EQ(runner->count("route add"), 4u);
  ASSERT_TRUE(m.Disconnect().has_value());
  EXPECT_EQ(runner->count("route delete"), 0u);

  // A server address that is not IPv4 skips only its own deletion.
  runner->clearCalls();
  ASSERT_TRUE(m.Connect(config(), "10.0.0.1; rm", "192.168.1.1").has_value());
  ASSERT_TRUE(m.Disconnect().has_value());
  EXPECT_EQ(runner->count("route delete"), 4u);
  EXPECT_EQ(runner->count("route add"), 4u);
}

TEST_F(VpnManagerTest, FailingRoutesDoNotStopBringUpOrTearDown) {
  runner->exitCode("route", 1);
  auto& m = vpn();
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1").has_value());
  // All five are tried although each one fails: a failed route does not skip those after it.
  EXPECT_EQ(runner->count("route add"), 5u);
  ASSERT_TRUE(m.Disconnect().has_value());
  EXPECT_EQ(runner->count("route delete"), 5u);
}

TEST_F(VpnManagerTest, CleanupOnAFreshManagerRunsOnlyTheTwoKills) {
  auto& m = vpn();
  // Called before any connect, so there is no child and no server address, and no route command is
  // run. The kills go by image name and so also reach processes this manager did not start.
  VpnManagerTestAccess::cleanup(m);
  EXPECT_EQ(runner->lines(), (std::vector<std::string>{"taskkill /F /IM tun2socks.exe",
                                                       "taskkill /F /IM quorlink.exe"}));
}

TEST_F(VpnManagerTest, BringUpFailuresAreReportedTornDownAndBroadcast) {
  struct Case {
    std::string name;
    // Runs before the manager is built and may change both the fake and the configuration the
    // connect will get.
    std::function<void(FakeRunner&, json&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"core missing", [](FakeRunner& r, json&) { r.failStart("quorlink.exe"); },
       "start quorlink: "},
      {"port closed", [](FakeRunner&, json& c) { c["socks_port"] = closedPort(); },
       "socks port: port "},
      {"port held before the core starts",
       [](FakeRunner& r, json& c) { r.squat(c["socks_port"].get<int>()); },
       "socks port: port " + std::to_string(socksPort.port()) +
           " is held by another program, not the proxy core"},
      {"port held beside the core",
       [](FakeRunner& r, json& c) {
         // Takes the port only as the core starts, so a check made before that still finds it
         // free. The lambda outlives this function, so it copies the port number and refers to the
         // runner, which the case's world owns.
         r.onCall = [&r, port = c["socks_port"].get<int>()](const Call& call) {
           if (call.program == "quorlink.exe") r.squat(port);
         };
       },
       "socks port: port " + std::to_string(socksPort.port()) +
           " is held by another program, not the proxy core"},
      {"tun2socks missing", [](FakeRunner& r, json&) { r.failStart("tun2socks.exe"); },
       "start tun2socks: "},
      {"no adapter", [](FakeRunner& r, json&) { r.setAdapterAppears(false); },
       "tun adapter: TUN adapter Tessaril not ready after 200ms"},
      {"netsh fails", [](FakeRunner& r, json&) { r.exitCode("netsh interface ip set", 1); },
       "set tun ip: exit status 1"},
      {"index query fails", [](FakeRunner& r, json&) { r.exitCode("powershell", 1); },
       "get ifindex: exit status 1"},
      {"index empty", [](FakeRunner& r, json&) { r.setIfIndexOutput(" \r\n"); },
       "get ifindex: adapter Tessaril not found"},
  };
  for (const auto& c : cases) {
    // The fixture's port is shared by the cases, while what they squat or break lives in the fake
    // runner of each world.
    SCOPED_TRACE(c.name);
    CaseWorld w(config());
    c.arrange(*w.runner, w.cfg);
    VpnManager m(dir, w.clients, &std::chrono::steady_clock::now, w.options);
    auto result = m.Connect(w.cfg, "203.0.113.5", "192.168.1.1");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
    EXPECT_EQ(m.State(), "disconnected");
    EXPECT_EQ(
        w.events->waitFor(2),
        (std::vector<std::string>{"connecting", "disconnected(" + result.error().message() + ")"}));
    EXPECT_EQ(w.runner->count("route add"), 0u);
    // Deletions do not depend on what was added: the tear-down removes all five although no
    // bring-up here got as far as its routes.
    EXPECT_EQ(w.runner->count("route delete"), 5u);
    EXPECT_FALSE(w.runner->runs("quorlink.exe"));
    EXPECT_FALSE(w.runner->runs("tun2socks.exe"));
  }
}

TEST_F(VpnManagerTest, SystemToolsAreStartedAsTheSystemsOwn) {
  auto& m = vpn();
  ASSERT_TRUE(m.Connect(config(), "203.0.113.5", "192.168.1.1"));
  ASSERT_TRUE(m.Disconnect());
  std::set<std::string> seen;
  for (const auto& call : runner->calls()) {
    // The children are told apart by the ending; the system tools are recorded by their bare
    // names.
    if (call.program.ends_with(".exe")) continue;  // the two children, from binDir
    seen.insert(call.program);
    // The full path is compared, so a program of the same name found elsewhere through the search
    // path would not pass.
    EXPECT_EQ(call.path, call.program == "powershell" ? platform::systemPowershell()
                                                      : platform::systemTool(call.program))
        << call.line();
  }
  // Makes sure that the loop really saw every one of the four tools.
  EXPECT_EQ(seen, (std::set<std::string>{"netsh", "powershell", "route", "taskkill"}));
}

TEST_F(VpnManagerTest, ChildProgramsOthersCouldChangeAreNeverStarted) {
  std::ofstream(dir / "quorlink.exe") << "core";
  std::ofstream(dir / "tun2socks.exe") << "tun";
  for (const auto& unsafe : {dir, dir / "quorlink.exe", dir / "tun2socks.exe"}) {
    SCOPED_TRACE(unsafe.string());
    CaseWorld w(config());
    // Stands in for the access check and refuses exactly one path per case: the folder, the core
    // or tun2socks.
    w.options.checkAdminOnly = [unsafe](const std::filesystem::path& path) -> Result<void> {
      if (path == unsafe) return fail("S-1-5-32-545 may change it");
      return {};
    };
    VpnManager m(dir, w.clients, &std::chrono::steady_clock::now, w.options);
    ::testing::internal::CaptureStderr();
    auto result = m.Connect(w.cfg, "203.0.113.5", "192.168.1.1");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.has_value());
    // The step named is "start quorlink" even when tun2socks is the refused file: folder and both
    // programs are checked before the first of them starts.
    EXPECT_EQ(result.error().message(), "start quorlink: " + platform::utf8Text(unsafe) +
                                            " is not protected: S-1-5-32-545 may change it");
    EXPECT_NE(log.find("[VPN] Refusing to run programs from " + platform::utf8Text(dir) + ": " +
                       platform::utf8Text(unsafe) + ": S-1-5-32-545 may change it"),
              std::string::npos)
        << log;
    EXPECT_EQ(w.runner->count("quorlink.exe"), 0u);
    EXPECT_EQ(w.runner->count("tun2socks.exe"), 0u);
    EXPECT_EQ(m.State(), "disconnected");
  }
}

TEST_F(VpnManagerTest, UnwritableConfigFailsBeforeAnyProcessStarts) {
  // A folder in the place of the file makes opening it for writing fail on any platform.
  std::filesystem::create_directory(dir / "ss-config.yaml");
  auto& m = vpn();
  auto result = m.Connect(config(), "203.0.113.5", "192.168.1.1");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("write config: ")) << result.error().message();
  EXPECT_EQ(runner->count("quorlink"), 0u);
}

// ---- Healing ----

// A loopback port that answers a SOCKS 5 greeting as the proxy core does.
class SocksAnswerer {
 public:
  SocksAnswerer() : acceptor(io, {asio::ip::address_v4::loopback(), 0}) {
    // The first accept is queued before the thread starts; run() would return at once if it had no
    // work.
    accept();
    thread = std::thread([this] { io.run(); });
  }
  ~SocksAnswerer() {
    // Stopping makes run() return so that the join ends. Destroying a thread that was not joined
    // would end the program.
    io.stop();
    thread.join();
  }
  int port() const { return acceptor.local_endpoint().port(); }

 private:
  void accept() {
    acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket peer) {
      if (ec) return;
      // The handlers share the socket, so it lives until the answer is written and closes when the
      // last of them is gone.
      auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(peer));
      // Three bytes make the shortest greeting: version, number of methods and one method.
      auto greeting = std::make_shared<std::array<char, 3>>();
      asio::async_read(
          *socket, asio::buffer(*greeting), [socket, greeting](std::error_code e, std::size_t) {
            // The answer is version 5 and method 0, no authentication. The length is given because
            // the text holds a zero byte.
            if (!e)
              asio::async_write(*socket, asio::buffer("\x05\x00", 2), [socket](auto, auto) {});
          });
      // Waits for the next connection right away, so that repeated health probes are each
      // answered.
      accept();
    });
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::thread thread;
};

// Polls `done` for up to two seconds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(10ms);
  // Asked once more after the last pause, so a condition that came true during it still counts.
  return done();
}

class HealingTest : public VpnManagerTest {
 protected:
  VpnManager& healingVpn(std::chrono::milliseconds period = 50ms) {
    auto o = fastOptions(runner);
    o.healthPeriod = period;
    o.jitter = [] { return 0.01; };  // waits of 10, 20, 40 ms …
    o.networkPoll = 10ms;
    // A closed port refuses at once and an open one answers at once: a long limit only keeps a
    // slow run (sanitizers, a loaded machine) from counting an answer as a miss.
    o.portAttempt = 2s;
    o.serverAttempt = 2s;
    return vpn(o);
  }
  json healConfig(int serverPort) const {
    return {{"server", "example.net"}, {"port", serverPort}, {"socks_port", socks.port()}};
  }
  // Port 0 stands for the fixture's own listening server. The server address is loopback, so
  // checks of whether it can be reached stay on this machine.
  Result<void> connect(VpnManager& m, int serverPort = 0) {
    return m.Connect(healConfig(serverPort ? serverPort : server.port()), "127.0.0.1",
                     "192.168.1.1", {}, {.heal = true});
  }

  // A "connected" event after the first two: the state turns before its event goes out, so a
  // test that reads the events waits for this rather than for the state.
  bool reconnectedEventCame() {
    return eventually([&] {
      // With n = 0 this returns the events so far without waiting; eventually() does the polling.
      const auto seen = events->waitFor(0);
      return seen.size() > 2 && seen.back() == "connected";
    });
  }

  // The healing tests use this instead of the base fixture's port, which takes connections but
  // does not answer a greeting.
  SocksAnswerer socks;
  OpenPort server;
};

TEST_F(HealingTest, WhatEndedStartsAgainFromMemoryWhileTheHalfRoutesStay) {
  for (const std::string image : {"tun2socks.exe", "quorlink.exe"}) {
    SCOPED_TRACE(image);
    // A new log for each pass, so the positions below count from zero. The old one is removed at
    // the end of the pass and gets no events of the next.
    events = std::make_shared<EventLog>();
    clients.Add(events);
    auto& m = healingVpn();
    ASSERT_TRUE(connect(m).has_value());
    runner->clearCalls();
    const auto configFile = dir / "ss-config.yaml";
    // Marks the file on disk, so the checks below can tell whether the repair wrote it again or
    // left it alone.
    std::ofstream(configFile) << "tampered";
    runner->endImage(image);

    const auto seen = events->lines(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2], (json{{"type", "stateChanged"},
                             {"vpn_state", "connecting"},
                             {"reason", "reconnecting"},
                             {"attempt", 1}}));
    EXPECT_EQ(seen[3].value("vpn_state", ""), "connected");
    EXPECT_EQ(m.State(), "connected");
    // Only what ended starts again; nothing is torn down, the time runs on.
    const bool core = image == "quorlink.exe";
    // The blank after the name matches the line that starts the program with its arguments, not
    // one that merely mentions it.
    EXPECT_EQ(runner->count("quorlink.exe "), core ? 1u : 0u);
    EXPECT_EQ(runner->count("tun2socks.exe "), core ? 0u : 1u);
    EXPECT_EQ(runner->count("route delete"), 0u);
    EXPECT_EQ(runner->count("taskkill"), 0u);
    // The halves go over the adapter that comes with tun2socks, so they are added again when it
    // restarts and left alone when only the core does.
    EXPECT_EQ(runner->count("route add 0.0.0.0 mask 128.0.0.0 198.18.0.1 if 17"), core ? 0u : 1u);
    EXPECT_EQ(runner->count("route add 128.0.0.0 mask 128.0.0.0 198.18.0.1 if 17"), core ? 0u : 1u);
    std::ifstream written(configFile);
    const std::string text{std::istreambuf_iterator<char>(written), {}};
    // A restart of the core writes its file anew from the configuration in memory; a restart of
    // tun2socks does not touch it.
    EXPECT_EQ(text == "tampered", !core);
    if (core) {
      EXPECT_EQ(text, ssConfigYaml(healConfig(server.port())));
    }
    now = now.load() + 5s;
    // The time counts from the first connect, not from the repair.
    EXPECT_GE(m.Duration(), 5);
    ASSERT_TRUE(m.Disconnect().has_value());
    clients.Remove(events);
  }
}

TEST(HealDelay, DoublesFromOneSecondUpToTheLongestTimesTheJitter) {
  // Attempt 4 waits 1 s doubled three times, 8 s. Attempt 7 would wait 64 s and is held to 60 s.
  // The jitter is applied after that limit, so 1.2 turns 60 s into 72 s. Attempt 1000 shows that
  // the doubling does not overflow.
  const std::tuple<int, double, std::chrono::milliseconds> cases[] = {
      {1, 1.0, 1s},  {2, 1.0, 2s},     {4, 1.0, 8s},    {6, 1.0, 32s},
      {7, 1.0, 60s}, {1000, 1.0, 60s}, {1, 0.8, 800ms}, {7, 1.2, 72s},
  };
  for (const auto& [attempt, jitter, wait] : cases) {
    EXPECT_EQ(healDelay(attempt, 60s, jitter), wait) << attempt << " " << jitter;
  }
}

TEST_F(HealingTest, FailedAttemptsAreCountedUntilOneSucceeds) {
  auto& m = healingVpn();
  ASSERT_TRUE(connect(m).has_value());
  runner->failStart("tun2socks.exe");
  runner->endImage("tun2socks.exe");
  // Five events are the two of the connect and at least three failed attempts.
  ASSERT_TRUE(eventually([&] { return events->lines(0).size() >= 5; }));
  runner->failStart("tun2socks.exe", false);
  ASSERT_TRUE(reconnectedEventCame());
  const auto seen = events->lines(0);
  // Element 2 is attempt 1, so element i is attempt i - 1. The last element is left out, as it is
  // the "connected" that ends the series.
  for (std::size_t i = 2; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].value("reason", ""), "reconnecting");
    EXPECT_EQ(seen[i].value("attempt", 0), static_cast<int>(i - 1));
  }
  EXPECT_EQ(seen.back().value("vpn_state", ""), "connected");
  EXPECT_EQ(runner->count("route delete"), 0u);
}

TEST_F(HealingTest, DisconnectOrStopEndsARepairAndLeavesNothingRunning) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "disconnect");
    runner = std::make_shared<FakeRunner>();
    events = std::make_shared<EventLog>();
    clients.Add(events);
    auto& m = healingVpn();
    ASSERT_TRUE(connect(m).has_value());
    // Holds the repair's start of tun2socks while the tunnel is taken down.
    Hold repairStart;
    // Drops the hold of the pass before, whose Hold no longer exists.
    holds.clear();
    // Set after the connect, whose own start of tun2socks would otherwise use up the hold.
    holdFirst(repairStart, [](const Call& c) { return c.program == "tun2socks.exe"; });
    runner->endImage("tun2socks.exe");
    repairStart.reached.get_future().wait();
    if (stop) m.BeginStop();
    ASSERT_TRUE(m.Disconnect().has_value());
    // The start goes through only after the tunnel is down, so the tear-down could not see this
    // child; the repair itself has to end it.
    repairStart.release.set_value();
    ASSERT_TRUE(eventually([&] { return !runner->runs("tun2socks.exe"); }));
    // A repair that was still going would try again within this time and bring a program back.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(runner->runs("tun2socks.exe"));
    EXPECT_FALSE(runner->runs("quorlink.exe"));
    EXPECT_EQ(m.State(), "disconnected");
    EXPECT_EQ(events->waitFor(0).back(), "disconnected");
    // Ends the manager's threads while `repairStart`, which the hook points to, still exists.
    manager.reset();
    clients.Remove(events);
  }
}

TEST_F(HealingTest, ANewGatewayMovesTheThreeHostRoutesAtOnceAndNothingElse) {
  for (const bool heal : {false, true}) {
    SCOPED_TRACE(heal ? "healing" : "not healing");
    runner = std::make_shared<FakeRunner>();
    auto& m = healingVpn(1h);  // no tick: the word of a change is enough
    ASSERT_TRUE(
        m.Connect(healConfig(server.port()), "203.0.113.5", "192.168.1.1", {}, {.heal = heal})
            .has_value());
    runner->clearCalls();
    runner->setGateway("10.0.0.1");
    m.NetworkChanged();
    ASSERT_TRUE(eventually([&] { return runner->count("route add 8.8.4.4") == 1; }));
    // The same gateway again: nothing to do.
    m.NetworkChanged();
    std::this_thread::sleep_for(50ms);
    // Each route is deleted before it is added with the new gateway. The two halves lead into the
    // tunnel and do not depend on the gateway, so they do not appear.
    EXPECT_EQ(runner->lines(), (std::vector<std::string>{
                                   "route delete 203.0.113.5 mask 255.255.255.255",
                                   "route add 203.0.113.5 mask 255.255.255.255 10.0.0.1 metric 1",
                                   "route delete 8.8.8.8 mask 255.255.255.255",
                                   "route add 8.8.8.8 mask 255.255.255.255 10.0.0.1 metric 1",
                                   "route delete 8.8.4.4 mask 255.255.255.255",
                                   "route add 8.8.4.4 mask 255.255.255.255 10.0.0.1 metric 1"}));
    // A query that fails changes nothing; so does no gateway for a tunnel that does not heal.
    runner->clearCalls();
    runner->setGateway(std::nullopt);
    m.NetworkChanged();
    std::this_thread::sleep_for(50ms);
    if (!heal) {
      // Tried only without healing: a healing tunnel takes the missing gateway as a lost network
      // and leaves "connected".
      runner->setGateway("");
      m.NetworkChanged();
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(runner->lines(), std::vector<std::string>{});
    EXPECT_EQ(m.State(), "connected");
    manager.reset();
  }
}

TEST_F(HealingTest, WithoutANetworkItWaitsAndRepairsWhenOneComesBack) {
  auto& m = healingVpn();
  ASSERT_TRUE(connect(m).has_value());
  runner->setGateway("");
  ASSERT_TRUE(eventually([&] { return m.State() == "connecting"; }));
  // Several network polls pass without a gateway. The event list below shows that they count as
  // waiting and not as failed attempts.
  std::this_thread::sleep_for(50ms);
  runner->setGateway("10.0.0.1");
  ASSERT_TRUE(eventually([&] { return m.State() == "connected"; }));
  EXPECT_EQ(events->waitFor(5),
            (std::vector<std::string>{"connecting", "connected", "connecting(waiting for network)",
                                      "connecting(reconnecting)", "connected"}));
  // The host route to the server moves to the gateway of the new network, while the halves are
  // never deleted, as the next line checks.
  EXPECT_EQ(runner->count("route add 127.0.0.1 mask 255.255.255.255 10.0.0.1"), 1u);
  EXPECT_EQ(runner->count("route delete 0.0.0.0"), 0u);
}

TEST_F(HealingTest, AServerUnreachableForThreeTicksIsReconnectedToOnceItAnswers) {
  auto& m = healingVpn();
  const int port = closedPort();
  // The connect succeeds although nothing answers at the server's port: a bring-up does not probe
  // the server, only the watch does.
  ASSERT_TRUE(connect(m, port).has_value());
  ASSERT_TRUE(eventually([&] { return m.State() == "connecting"; }));
  asio::io_context io;
  asio::ip::tcp::acceptor back(io);
  back.open(asio::ip::tcp::v4());
  // Has to be set between open and bind; it lets the port be bound again even if earlier
  // connections to it have not fully gone.
  back.set_option(asio::socket_base::reuse_address(true));
  back.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  back.listen();
  ASSERT_TRUE(reconnectedEventCame());
  const auto seen = events->waitFor(0);
  EXPECT_EQ(seen[2], "connecting(reconnecting)");
  EXPECT_EQ(seen.back(), "connected");
  // Both children still ran: nothing needed a restart.
  EXPECT_EQ(runner->count("quorlink.exe "), 1u);
  EXPECT_EQ(runner->count("tun2socks.exe "), 1u);
}

TEST_F(HealingTest, ATunnelThatDoesNotHealIsNeverDroppedForItsServer) {
  auto& m = healingVpn();
  ASSERT_TRUE(m.Connect(healConfig(closedPort()), "127.0.0.1", "192.168.1.1").has_value());
  // Twice the three misses after which a healing tunnel would start to reconnect.
  std::this_thread::sleep_for(300ms);  // six ticks
  EXPECT_EQ(m.State(), "connected");
  EXPECT_EQ(events->waitFor(2), (std::vector<std::string>{"connecting", "connected"}));
}

TEST(SsConfig, IsTheCoresFileLineForLine) {
  // The port has a fraction, which is cut off to 8388. The password holds a quote, a backslash,
  // line breaks, a tab and two control characters that must be escaped, and letters outside ASCII
  // that must stay as they are.
  const json config = {{"type", "shadowsocks"},   {"server", "ss.example.net"},
                       {"port", 8388.9},          {"password", "p\"a\\s\ns\r\t\x01\x7f日本"},
                       {"method", "aes-256-gcm"}, {"socks_port", 1080}};
  EXPECT_EQ(ssConfigYaml(config),
            "mixed-port: 1080\n"
            "allow-lan: false\n"
            "mode: rule\n"
            "log-level: error\n"
            "geodata-mode: false\n"
            "geo-auto-update: false\n"
            "tcp-concurrent: false\n"
            "\n"
            "profile:\n"
            "  store-selected: false\n"
            "  store-fake-ip: false\n"
            "\n"
            "proxies:\n"
            "  - name: tessaril\n"
            "    type: ss\n"
            "    server: \"ss.example.net\"\n"
            "    port: 8388\n"
            "    cipher: \"aes-256-gcm\"\n"
            "    password: \"p\\\"a\\\\s\\ns\\r\\t\\x01\\x7f日本\"\n"
            "    timeout: 30\n"
            "\n"
            "rules:\n"
            "  - MATCH,tessaril\n");
}

TEST(SsConfig, ValuesOfTheWrongTypeFallBack) {
  const auto lines = [](const json& config) {
    std::vector<std::string> out;
    std::istringstream in(ssConfigYaml(config));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  // An empty object gives the defaults. The lines are read by position: 0 is the local port, 15
  // the server, 16 its port and 18 the password.
  auto absent = lines(json::object());
  EXPECT_EQ(absent[0], "mixed-port: 10809");
  EXPECT_EQ(absent[15], "    server: \"\"");
  EXPECT_EQ(absent[16], "    port: 0");
  // A number written as text is not converted but falls back to 0, and a local port of 0 falls
  // back to 10809.
  auto wrong = lines({{"port", "8388"}, {"socks_port", 0}, {"server", 5}, {"password", nullptr}});
  EXPECT_EQ(wrong[0], "mixed-port: 10809");
  EXPECT_EQ(wrong[15], "    server: \"\"");
  EXPECT_EQ(wrong[16], "    port: 0");
  EXPECT_EQ(wrong[18], "    password: \"\"");
  // A number too small for 64 bits is held to the lowest one; converting it directly would be
  // undefined in C++.
  EXPECT_EQ(lines({{"port", -1e300}, {"socks_port", 1080.7}})[16],
            "    port: -9223372036854775808");
  EXPECT_EQ(socksPortOf({{"socks_port", 1080.7}}), 1080);
  // A configuration that is not an object at all still gives the default port.
  EXPECT_EQ(socksPortOf(nullptr), 10809);
}

TEST(IsIPv4, AcceptsOnlyDottedDecimal) {
  for (const char* good : {"0.0.0.0", "192.168.1.1", "255.255.255.255", "8.8.4.4"}) {
    EXPECT_TRUE(isIPv4(good)) << good;
  }
  // Besides wrong counts and ranges, these hold a leading zero, which some parsers read as octal,
  // and blanks or a line break around a good address, which must not be trimmed away and accepted.
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-4", "-f", "01.2.3.4", "1..3.4", "1.2.3.4 ",
        " 1.2.3.4", "1.2.3.4\n", "a.b.c.d", "1.2.3.4/8", "::1", "1.2.3.1234"}) {
    EXPECT_FALSE(isIPv4(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessaril
