// Who may drive the tunnel over the control channel: the server's rules against callers of every
// kind, told apart by a fake identity keyed by the client's port, with the real server on a
// loopback port and the tunnel manager over a fake Windows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fake_runner.h"
#include "line_client.h"
#include "server.h"
#include "temp_dir.h"

namespace tessaril {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Peer;
using test::LineClient;

// The server asks as soon as it accepts, before the test knows the client's port: an answer
// waits until the test has said who is behind the port.
class FakeIdentity : public platform::PeerIdentity {
 public:
  // Runs on the server's side and blocks while the test thread goes on. A port that set() has
  // given no entry within 10 seconds fails just like one entered as not identifiable.
  Result<Peer> identify(const asio::ip::tcp::endpoint&,
                        const asio::ip::tcp::endpoint& remote) override {
    std::unique_lock lock(m);
    // Counted before the wait, so timesAsked() includes a question that is still unanswered.
    ++asked[remote.port()];
    // The wait ends on the presence of the key, not on its value: an entry holding nothing wakes
    // it too and leads straight to the failure below. While waiting, the mutex is released, which
    // lets set() in.
    told.wait_for(lock, 10s, [&] { return callers.contains(remote.port()); });
    const auto it = callers.find(remote.port());
    if (it == callers.end() || !it->second) return fail("no connection in the system's table");
    return *it->second;
  }
  // Replaces an earlier answer for the port. The lock is dropped before notifying so that a woken
  // identify() can take it at once, and all waiters are woken because each one waits for its own
  // port.
  void set(unsigned short port, std::optional<Peer> peer) {
    {
      std::lock_guard lock(m);
      callers[port] = std::move(peer);
    }
    told.notify_all();
  }
  // A port nobody asked about gets a zero entry here and reads as 0.
  int timesAsked(unsigned short port) {
    std::lock_guard lock(m);
    return asked[port];
  }

 private:
  std::mutex m;
  std::condition_variable told;
  std::map<unsigned short, std::optional<Peer>> callers;  // nothing: not identifiable
  std::map<unsigned short, int> asked;
};

Peer peer(int pid, std::string user, std::uint32_t session, bool interactive, bool admin) {
  Peer p;
  p.pid = pid;
  p.user = std::move(user);
  p.session = session;
  p.interactive = interactive;
  p.admin = admin;
  return p;
}

// Works on a copy, so sandboxed(kAlice, true, false) has Alice's user and session while kAlice
// itself stays as it was.
Peer sandboxed(Peer p, bool lowIntegrity, bool appContainer) {
  p.lowIntegrity = lowIntegrity;
  p.appContainer = appContainer;
  return p;
}

// Alice is at the console (session 1); Bob's session 2 is another logged-on user's.
const Peer kAlice = peer(101, "S-1-5-21-7-1001", 1, true, false);
const Peer kBob = peer(102, "S-1-5-21-7-1002", 2, true, false);
// Session 2 is deliberately not the console's session 1: when this caller may connect, it is the
// admin flag that allows it, not the place at the console.
const Peer kAdmin = peer(103, "S-1-5-21-7-500", 2, true, true);
// Like kLocalService it is not interactive and sits in session 0, but it has the admin flag. The
// table below expects that flag to make the difference between being served and kServiceCaller.
const Peer kSystem = peer(104, "S-1-5-18", 0, false, true);
const Peer kLocalService = peer(105, "S-1-5-19", 0, false, false);

// Declaration order matters here. The manager's options() uses `runner`, and the server refers to
// `vpn`, `clients` and `identity`, so these come first; on destruction the server goes before the
// manager it drives.
struct World {
  test::TempDir dir;
  std::shared_ptr<test::FakeRunner> runner = std::make_shared<test::FakeRunner>();
  ClientManager clients;
  // The session attached to the console; fast user switching moves it.
  std::atomic<std::uint32_t> console = 1;
  // options() runs while World is still being built. It may use only members declared above this
  // line, or capture `this` for later as atConsole does.
  VpnManager vpn{dir.path(), clients, &std::chrono::steady_clock::now, options()};
  std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
  Server server{vpn, clients, {asio::ip::address_v4::loopback(), 0}, identity};
  asio::io_context io;
  // Listens on a port chosen by the system and never accepts. That is enough for a TCP connect to
  // the port to complete, so it can stand for the core's SOCKS listener in the requests.
  asio::ip::tcp::acceptor socks{io, {asio::ip::address_v4::loopback(), 0}};

  // An EXPECT because the fatal ASSERT macros return from the function, which a constructor does
  // not allow.
  World() { EXPECT_TRUE(server.Start()); }

  VpnOptions options() {
    auto o = test::fastOptions(runner);
    // Reads `console` at every call instead of a value fixed at construction, so a test can move
    // the console under a running manager. The user name plays no part in the answer.
    o.atConsole = [this](const std::string&, std::uint32_t session) { return session == console; };
    return o;
  }

  // A client connected as `caller`; nothing for one the system cannot name.
  std::unique_ptr<LineClient> as(std::optional<Peer> caller) {
    // The connection has to come first, as the client's port exists only from then on. The
    // server's question about it may already be waiting in identify() when the next line answers
    // it.
    auto client = std::make_unique<LineClient>(server.localEndpoint());
    identity->set(client->localPort(), std::move(caller));
    return client;
  }

  // The response to `type` sent by `client`; the events before it are skipped.
  json ask(LineClient& client, const std::string& type) {
    // The type doubles as the id, which lets expected replies be written without a counter. This
    // works because ask() reads one reply before the next request goes out.
    json request{{"type", type}, {"id", type}};
    if (type == "connect") {
      request["config"] = {{"server", "ss.example.net"},
                           {"socks_port", socks.local_endpoint().port()}};
      // The gateway below equals the one FakeRunner names as the system's default, so the request
      // agrees with the fake network.
      request["server_ip"] = "203.0.113.5";
      request["gateway"] = "192.168.1.1";
    }
    client.send(request.dump() + "\n");
    while (auto line = client.readLine()) {
      auto reply = json::parse(*line);
      if (reply.value("type", "") == "response") return reply;
    }
    // Reached when no more lines come. The result is a JSON null, on which value() throws, so a
    // caller that goes on to read a field fails its test.
    return nullptr;
  }
};

// The complete reply, compared as a whole: a missing or additional field fails the test as much as
// a wrong error does. `type` is also the id, as in ask().
json refused(const std::string& type, const std::string& error, const std::string& state) {
  return {{"type", "response"},
          {"id", type},
          {"success", false},
          {"error", error},
          {"vpn_state", state}};
}

const std::string kServiceCaller =
    "not permitted: the caller runs as a service, outside any user's session";
// The part in brackets is the error text of FakeIdentity::identify(); the two must be changed
// together.
const std::string kUnknownCaller =
    "not permitted: the caller cannot be identified (no connection in the system's table)";
const std::string kLowIntegrity = "not permitted: the caller runs below medium integrity";
const std::string kAppContainer = "not permitted: the caller runs in an app container";

TEST(CallerPolicy, WhoMayDriveTheTunnel) {
  // What happened before the caller under test arrives. In the last state Bob connects while at
  // the console, which then passes to Alice, leaving his tunnel up in a session that is no longer
  // in front.
  enum class Before { free, aliceConnected, bobConnectedThenSwitchedAway };
  struct Case {
    std::string name;
    Before before;
    std::optional<Peer> caller;
    std::string type;
    json reply;              // without "type" and "id" when it is a plain success
    // Asked for with a request of its own, so that a refused command is also shown to have left
    // the tunnel alone.
    std::string stateAfter;  // of the tunnel, through "status"
  };
  const json connected{
      {"type", "response"}, {"id", "connect"}, {"success", true}, {"vpn_state", "connected"}};
  const json disconnected{
      {"type", "response"}, {"id", "disconnect"}, {"success", true}, {"vpn_state", "disconnected"}};
  const auto free = Before::free, alices = Before::aliceConnected,
             bobsLeft = Before::bobConnectedThenSwitchedAway;
  // Rows differ from a neighbour in one respect where possible. With Alice connected, Bob's
  // connect fails for not being at the console, his disconnect for not being the owner. "already
  // connected" marks a caller who passed the policy and was stopped only by the tunnel's state.
  // The sandboxed rows use Alice and the administrator, who would otherwise be allowed, so the
  // refusal can come only from the sandbox flag.
  const Case cases[] = {
      {"the console user connects a free tunnel", free, kAlice, "connect", connected, "connected"},
      {"another session's user connects a free tunnel", free, kBob, "connect",
       refused("connect", kNotAtConsole, "disconnected"), "disconnected"},
      {"another session's user disconnects a free tunnel", free, kBob, "disconnect", disconnected,
       "disconnected"},
      {"another session's user connects", alices, kBob, "connect",
       refused("connect", kNotAtConsole, "connected"), "connected"},
      {"another session's user disconnects", alices, kBob, "disconnect",
       refused("disconnect", kNotPermitted, "connected"), "connected"},
      {"the owner disconnects", alices, kAlice, "disconnect", disconnected, "disconnected"},
      {"the owner connects again", alices, kAlice, "connect",
       refused("connect", "already connected", "connected"), "connected"},
      {"an administrator disconnects", alices, kAdmin, "disconnect", disconnected, "disconnected"},
      {"an administrator connects", alices, kAdmin, "connect",
       refused("connect", "already connected", "connected"), "connected"},
      {"an administrator outside the console connects a free tunnel", free, kAdmin, "connect",
       connected, "connected"},
      {"the system disconnects", alices, kSystem, "disconnect", disconnected, "disconnected"},
      {"the system connects a free tunnel", free, kSystem, "connect", connected, "connected"},
      {"the console user ends the tunnel of a user switched away", bobsLeft, kAlice, "disconnect",
       disconnected, "disconnected"},
      {"the owner switched away ends their own tunnel", bobsLeft, kBob, "disconnect", disconnected,
       "disconnected"},
      {"a third user switched away cannot", bobsLeft, peer(106, "S-1-5-21-7-1003", 3, true, false),
       "disconnect", refused("disconnect", kNotPermitted, "connected"), "connected"},
      {"a service account connects", free, kLocalService, "connect",
       refused("connect", kServiceCaller, "disconnected"), "disconnected"},
      {"a service account disconnects", alices, kLocalService, "disconnect",
       refused("disconnect", kServiceCaller, "connected"), "connected"},
      {"an unknown caller connects", free, std::nullopt, "connect",
       refused("connect", kUnknownCaller, "disconnected"), "disconnected"},
      {"an unknown caller disconnects", alices, std::nullopt, "disconnect",
       refused("disconnect", kUnknownCaller, "connected"), "connected"},
      {"an unknown caller disconnects a free tunnel", free, std::nullopt, "disconnect",
       refused("disconnect", kUnknownCaller, "disconnected"), "disconnected"},
      {"the console user's low-integrity process connects", free, sandboxed(kAlice, true, false),
       "connect", refused("connect", kLowIntegrity, "disconnected"), "disconnected"},
      {"the owner's low-integrity process disconnects", alices, sandboxed(kAlice, true, false),
       "disconnect", refused("disconnect", kLowIntegrity, "connected"), "connected"},
      {"the owner's app container disconnects", alices, sandboxed(kAlice, false, true),
       "disconnect", refused("disconnect", kAppContainer, "connected"), "connected"},
      {"an administrator's app container connects", free, sandboxed(kAdmin, false, true), "connect",
       refused("connect", kAppContainer, "disconnected"), "disconnected"},
  };
  // Each case gets a new World, so no tunnel, owner or console position carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    if (c.before == alices) {
      // This client is gone at the end of the branch while the tunnel must stay up: the cases
      // expecting "connected" afterwards rely on a tunnel outliving the connection that asked for
      // it.
      auto alice = world.as(kAlice);
      ASSERT_EQ(world.ask(*alice, "connect").value("success", false), true);
    } else if (c.before == bobsLeft) {
      // Bob is no administrator, so he can connect only while the console is his. Moving it back
      // to session 1 afterwards is what makes him switched away.
      world.console = kBob.session;
      auto bob = world.as(kBob);
      ASSERT_EQ(world.ask(*bob, "connect").value("success", false), true);
      world.console = kAlice.session;
    }
    // A new connection even when the caller is Alice again, so "the owner disconnects" shows that
    // ownership follows the identified user and not the socket.
    auto caller = world.as(c.caller);
    EXPECT_EQ(world.ask(*caller, c.type), c.reply);
    // Every caller may still read the state.
    EXPECT_EQ(world.ask(*caller, "status").value("vpn_state", ""), c.stateAfter);
    EXPECT_EQ(world.ask(*caller, "ping").value("success", false), true);
  }
}

TEST(CallerPolicy, TheConsoleUserReplacesATunnelLeftInAnotherSession) {
  World world;
  world.console = kBob.session;
  auto bob = world.as(kBob);
  ASSERT_EQ(world.ask(*bob, "connect").value("success", false), true);
  // Alice switches back to the console: Bob's tunnel no longer binds her.
  world.console = kAlice.session;
  auto alice = world.as(kAlice);
  // Taking Bob's tunnel down frees it, and the connect that follows makes Alice the owner. The
  // last check proves the change: Bob, on the same connection as before, is now refused.
  ASSERT_EQ(world.ask(*alice, "disconnect").value("success", false), true);
  ASSERT_EQ(world.ask(*alice, "connect").value("success", false), true);
  EXPECT_EQ(world.ask(*bob, "disconnect").value("error", ""), kNotPermitted);
}

TEST(CallerPolicy, TheOwnersLogoffTearsItsTunnelDown) {
  World world;
  auto alice = world.as(kAlice);
  ASSERT_EQ(world.ask(*alice, "connect").value("success", false), true);
  // The end of a session that does not own the tunnel must change nothing. The state is read right
  // after each call, so the tear-down has to be complete when SessionEnded() returns.
  world.vpn.SessionEnded(kBob.session);
  EXPECT_EQ(world.vpn.State(), kConnected);
  world.vpn.SessionEnded(kAlice.session);
  EXPECT_EQ(world.vpn.State(), kDisconnected);
}

TEST(CallerPolicy, TheTunnelIsFreeForOthersOnceItsOwnerTookItDown) {
  World world;
  auto alice = world.as(kAlice);
  auto bob = world.as(kBob);
  ASSERT_EQ(world.ask(*alice, "connect").value("success", false), true);
  ASSERT_EQ(world.ask(*bob, "disconnect").value("error", ""), kNotPermitted);
  ASSERT_EQ(world.ask(*alice, "disconnect").value("success", false), true);
  // Bob needs the console for his connect. It also puts Alice out of the console, so neither
  // ownership nor place helps her in the next request.
  world.console = kBob.session;
  EXPECT_EQ(world.ask(*bob, "connect").value("success", false), true);
  // Now Bob's: Alice is the other user.
  EXPECT_EQ(world.ask(*alice, "disconnect").value("error", ""), kNotPermitted);
  EXPECT_EQ(world.ask(*bob, "disconnect").value("success", false), true);
}

TEST(CallerPolicy, ATunnelTheHealthWatchTookDownHasNoOwnerLeft) {
  World world;
  auto alice = world.as(kAlice);
  auto bob = world.as(kBob);
  ASSERT_EQ(world.ask(*alice, "connect").value("success", false), true);
  // The process vanishes from the fake's model without the manager having ended it, so the child's
  // running() turns false and the periodic health check, 50 ms in fastOptions(), can notice.
  world.runner->endImage("tun2socks.exe");
  // The watch's tear-down is announced to every client once it is done.
  while (auto line = alice->readLine()) {
    const auto event = json::parse(*line);
    // Events without a state, or with another one, are passed over. If the connection ends first
    // the loop ends too, and the assertion below decides.
    if (event.value("vpn_state", "") == kDisconnected) break;
  }
  ASSERT_EQ(world.vpn.State(), kDisconnected);
  world.console = kBob.session;
  EXPECT_EQ(world.ask(*bob, "connect").value("success", false), true);
}

TEST(CallerPolicy, ACallerIsIdentifiedOncePerConnection) {
  World world;
  auto alice = world.as(kAlice);
  const auto port = alice->localPort();
  ASSERT_EQ(world.ask(*alice, "connect").value("success", false), true);
  ASSERT_EQ(world.ask(*alice, "disconnect").value("success", false), true);
  ASSERT_EQ(world.ask(*alice, "connect").value("success", false), true);
  // Three requests on one connection, one question to the system.
  EXPECT_EQ(world.identity->timesAsked(port), 1);
  // What was found stays the connection's even if the table later says otherwise.
  world.identity->set(port, kBob);
  // Asked again, the table would now name Bob, who is neither the owner nor at the console, and
  // the disconnect would be refused. Its success shows the first answer is still in use, and it
  // frees the tunnel for the connect below.
  EXPECT_EQ(world.ask(*alice, "disconnect").value("success", false), true);

  // A caller the system could not name is asked about again at its next request.
  auto unknown = world.as(std::nullopt);
  EXPECT_EQ(world.ask(*unknown, "connect").value("error", ""), kUnknownCaller);
  // Taken as a starting point, so that the check below is for exactly one more question, however
  // many were needed for the refusal.
  const int before = world.identity->timesAsked(unknown->localPort());
  world.identity->set(unknown->localPort(), kAlice);
  EXPECT_EQ(world.ask(*unknown, "connect").value("success", false), true);
  EXPECT_EQ(world.identity->timesAsked(unknown->localPort()), before + 1);
}

TEST(RequestTasks, ADisconnectRunsWhileItsConnectRunsAndAThirdRequestIsBusy) {
  World world;
  // Bring-ups wait at the adapter's address until the test lets them go.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // FakeRunner records a call before it runs this hook and holds no lock meanwhile. A bring-up
  // blocked here is therefore already visible to count(), which waitingBringUps() depends on.
  world.runner->onCall = [&](const test::Call& call) {
    if (!call.line().starts_with("netsh interface ip set address")) return;
    std::unique_lock lock(m);
    // Once `release` is true it stays so, and later calls pass without stopping.
    cv.wait(lock, [&] { return release; });
  };
  auto letGo = [&] {
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
  };
  // A failed assertion must end the test, not leave the server's tasks waiting for ever.
  struct ReleaseAtEnd {
    std::function<void()> release;
    // Declared after `world`, so it is destroyed before it: the blocked calls are let go before
    // the server's destructor runs. A second release after an explicit letGo() does no harm.
    ~ReleaseAtEnd() { release(); }
  } releaseAtEnd{letGo};
  auto alice = world.as(kAlice);
  // Unlike World::ask() it does not wait for the reply and takes its own id, since several
  // requests of one type are open at once here.
  auto send = [&](const std::string& type, const std::string& id) {
    json request{{"type", type}, {"id", id}};
    if (type == "connect") {
      request["config"] = {{"socks_port", world.socks.local_endpoint().port()}};
      request["server_ip"] = "203.0.113.5";
      request["gateway"] = "192.168.1.1";
    }
    alice->send(request.dump() + "\n");
  };
  // The reply with `id`; events and other replies before it are skipped.
  auto replyTo = [&](const std::string& id) -> json {
    // Lines read past are lost, so replies must be asked for in an order in which none still
    // needed is skipped.
    while (auto line = alice->readLine()) {
      auto reply = json::parse(*line);
      if (reply.value("id", "") == id) return reply;
    }
    return nullptr;
  };
  // Polls for up to 2000 times 10 ms, about 20 seconds. The count covers all bring-ups so far, not
  // those waiting now: 1 means c1 has arrived, 2 means c2 has joined it.
  auto waitingBringUps = [&](std::size_t n) {
    for (int i = 0; i < 2000 && world.runner->count("netsh interface ip set address") < n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return world.runner->count("netsh interface ip set address") >= n;
  };
  send("connect", "c1");
  ASSERT_TRUE(waitingBringUps(1));
  send("disconnect", "d1");
  // c1 is still held at the adapter's address, so a reply at this point cannot have waited for it.
  EXPECT_EQ(replyTo("d1").value("success", false), true) << "the disconnect waited for its connect";
  // The tunnel is free again: a second bring-up starts and waits like the first (once the
  // disconnect's task has ended, which may be a moment after its reply).
  send("connect", "c2");
  for (int attempt = 0; !waitingBringUps(2); ++attempt) {
    // Only "busy" justifies another try; a different answer ends the test. Reading the reply here
    // also keeps a refused c2 from being counted among the final answers below.
    ASSERT_EQ(replyTo("c2").value("error", ""), "busy");
    ASSERT_LT(attempt, 10);
    send("connect", "c2");
  }
  // c1 and c2 are both still held, which makes this the third request in progress.
  send("disconnect", "d2");
  const json busy{{"type", "response"},
                  {"id", "d2"},
                  {"success", false},
                  {"error", "busy"},
                  {"vpn_state", "connecting"}};
  EXPECT_EQ(replyTo("d2"), busy);
  letGo();
  // Both bring-ups are answered, in either order.
  std::set<std::string> answered;
  while (answered.size() < 2) {
    auto line = alice->readLine();
    ASSERT_TRUE(line);
    const auto reply = json::parse(*line);
    // Collects ids only; whether a bring-up succeeded is left open, as c1 was overtaken by a
    // disconnect.
    if (reply.value("type", "") == "response") answered.insert(reply.value("id", ""));
  }
  EXPECT_EQ(answered, (std::set<std::string>{"c1", "c2"}));
}

}  // namespace
}  // namespace tessaril
