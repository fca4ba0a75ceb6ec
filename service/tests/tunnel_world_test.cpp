// The built service in the simulated Windows world, driven over its control port like the app
// drives it: the exact tool calls of bring-up and tear-down, the configuration file, each failure
// path and the health watch. Tests named *Slow wait for the product's real 15 s and 20 s limits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "world.h"
#include "world_state.h"

namespace tessaril::sim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Lines = std::vector<std::string>;

constexpr auto kBringUp = 40s;  // generous: the service under a sanitizer on a busy machine

// A loopback port that is free at the moment, for the proxy core's SOCKS listener.
int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

Lines linesOf(const std::vector<ToolCall>& calls) {
  Lines out;
  for (const auto& c : calls) out.push_back(c.line());
  return out;
}

// The states of the events, with the reason in parentheses when there is one.
Lines statesOf(const std::vector<json>& events) {
  Lines out;
  for (const auto& e : events) {
    std::string s = e.value("vpn_state", "?");
    if (e.contains("reason")) s += "(" + e["reason"].get<std::string>() + ")";
    out.push_back(s);
  }
  return out;
}

class TunnelWorld : public testing::Test {
 protected:
  void SetUp() override {
    const auto error = world.startService();
    ASSERT_EQ(error, "");
    ASSERT_TRUE(client.connect());
  }

  json connectRequest(const std::string& id, const std::string& serverIp = "203.0.113.5",
                      const std::string& gateway = "192.168.1.1") {
    return {{"type", "connect"},
            {"id", id},
            {"config",
             {{"type", "shadowsocks"},
              {"server", "ss.example.net"},
              {"port", 8388},
              {"password", "secret"},
              {"method", "aes-256-gcm"},
              {"socks_port", socksPort}}},
            {"server_ip", serverIp},
            {"gateway", gateway}};
  }

  json request(const json& message, std::chrono::seconds timeout = kBringUp) {
    EXPECT_TRUE(client.send(message));
    return client.responseTo(message.value("id", ""), timeout);
  }

  Lines bringUpLines() const {
    const auto bin = world.binDir().string();
    return {
        "taskkill /F /IM quorlink.exe",
        "taskkill /F /IM tun2socks.exe",
        "quorlink -f " + bin + "/ss-config.yaml",
        "tun2socks -device tun://Tessaril -proxy socks5://127.0.0.1:" + std::to_string(socksPort) +
            " -loglevel error -tcp-rcvbuf 32768 -tcp-sndbuf 32768 -mtu 1400",
        "netsh interface ip set address Tessaril static 198.18.0.1 255.255.0.0",
        "powershell -NoProfile -Command (Get-NetAdapter -Name 'Tessaril' -ErrorAction "
        "SilentlyContinue).ifIndex",
        "route add 203.0.113.5 mask 255.255.255.255 192.168.1.1 metric 1",
        "route add 8.8.8.8 mask 255.255.255.255 192.168.1.1 metric 1",
        "route add 8.8.4.4 mask 255.255.255.255 192.168.1.1 metric 1",
        "route add 0.0.0.0 mask 128.0.0.0 198.18.0.1 if 17 metric 1",
        "route add 128.0.0.0 mask 128.0.0.0 198.18.0.1 if 17 metric 1"};
  }

  static Lines tearDownLines() {
    return {"route delete 0.0.0.0 mask 128.0.0.0 198.18.0.1",
            "route delete 128.0.0.0 mask 128.0.0.0 198.18.0.1",
            "route delete 203.0.113.5 mask 255.255.255.255",
            "route delete 8.8.8.8 mask 255.255.255.255",
            "route delete 8.8.4.4 mask 255.255.255.255",
            "taskkill /F /IM tun2socks.exe",
            "taskkill /F /IM quorlink.exe"};
  }

  // The calls since `from` without the adapter queries, whose number depends on timing.
  Lines callsWithoutAdapterQueries(std::size_t from) const {
    Lines out;
    for (const auto& l : linesOf(world.calls(from))) {
      if (!l.starts_with("netsh interface show interface")) out.push_back(l);
    }
    return out;
  }

  SimWorld world;
  ControlClient client;
  int socksPort = freePort();
};

TEST_F(TunnelWorld, ConnectStatusAndDisconnectRunTheExactCommands) {
  ControlClient other;
  ASSERT_TRUE(other.connect());
  // Answered only once the server has registered the connection for events.
  ASSERT_TRUE(other.send({{"type", "ping"}, {"id", "p"}}));
  ASSERT_FALSE(other.responseTo("p").is_null());

  auto reply = request(connectRequest("c1"));
  EXPECT_EQ(
      reply,
      json({{"type", "response"}, {"id", "c1"}, {"success", true}, {"vpn_state", "connected"}}));
  EXPECT_EQ(statesOf(client.takeEvents()), (Lines{"connecting", "connected"}));
  ASSERT_FALSE(other.eventWith("connected").is_null());
  EXPECT_EQ(statesOf(other.takeEvents()), (Lines{"connecting", "connected"}));

  EXPECT_EQ(callsWithoutAdapterQueries(0), bringUpLines());
  // The adapter was asked for, last right before its address was set.
  const auto all = linesOf(world.calls());
  const auto setAddress = std::find(all.begin(), all.end(), bringUpLines()[4]);
  ASSERT_NE(setAddress, all.begin());
  EXPECT_EQ(*(setAddress - 1), "netsh interface show interface Tessaril");
  auto running = world.runningImages();
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running, (Lines{"quorlink.exe", "tun2socks.exe"}));
  EXPECT_EQ(world.routes().size(), 5u);

  std::this_thread::sleep_for(1100ms);
  auto status1 = request({{"type", "status"}, {"id", "s1"}});
  EXPECT_EQ(status1.value("vpn_state", ""), "connected");
  const auto d1 = status1.value("duration", 0);
  EXPECT_GE(d1, 1);
  std::this_thread::sleep_for(1100ms);
  EXPECT_GT(request({{"type", "status"}, {"id", "s2"}}).value("duration", 0), d1);

  const auto mark = world.callCount();
  reply = request({{"type", "disconnect"}, {"id", "d1"}});
  EXPECT_EQ(
      reply,
      json({{"type", "response"}, {"id", "d1"}, {"success", true}, {"vpn_state", "disconnected"}}));
  EXPECT_EQ(statesOf(client.takeEvents()), (Lines{"disconnecting", "disconnected"}));
  EXPECT_EQ(linesOf(world.calls(mark)), tearDownLines());
  EXPECT_TRUE(world.routes().empty());
  EXPECT_TRUE(world.runningImages().empty());
  EXPECT_EQ(
      request({{"type", "status"}, {"id", "s3"}}),
      json({{"type", "response"}, {"id", "s3"}, {"success", true}, {"vpn_state", "disconnected"}}));

  const auto log = world.serviceLog();
  for (const char* expected :
       {"[Server] Connect request: server_ip=203.0.113.5 gateway=192.168.1.1",
        "[VPN] quorlink started (pid=", "[VPN] SOCKS5 port ready",
        "[VPN] tun2socks started (pid=", "[VPN] TUN adapter ready", "[VPN] TUN ifIndex=17",
        "[VPN] Routes configured", "[Server] Disconnect request"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected;
  }
}

TEST_F(TunnelWorld, ConfigFileHoldsThePasswordAsTheCoreReadsIt) {
  const std::string password = "q\"uo\\te\nline\r\tx\x01y\x7f 日本語 пароль";
  auto message = connectRequest("c1");
  message["config"]["password"] = password;
  message["config"]["server"] = "ss.example.net\" # not a comment";
  message["config"]["port"] = 8388.9;
  ASSERT_EQ(request(message).value("success", false), true);

  const auto file = world.binDir() / "ss-config.yaml";
  const std::string text = readText(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 23);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto yaml = YAML::Load(text);
  EXPECT_EQ(yaml["mixed-port"].as<int>(), socksPort);
  EXPECT_EQ(yaml["allow-lan"].as<bool>(), false);
  const auto proxy = yaml["proxies"][0];
  EXPECT_EQ(proxy["name"].as<std::string>(), "tessaril");
  EXPECT_EQ(proxy["type"].as<std::string>(), "ss");
  EXPECT_EQ(proxy["server"].as<std::string>(), "ss.example.net\" # not a comment");
  EXPECT_EQ(proxy["port"].as<int>(), 8388);
  EXPECT_EQ(proxy["cipher"].as<std::string>(), "aes-256-gcm");
  EXPECT_EQ(proxy["password"].as<std::string>(), password);
  EXPECT_EQ(proxy["timeout"].as<int>(), 30);
  EXPECT_EQ(yaml["rules"][0].as<std::string>(), "MATCH,tessaril");
}

TEST_F(TunnelWorld, BringUpFailuresAreAnsweredBroadcastAndTornDown) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // the reply's error starts with it
  };
  const Case cases[] = {
      {"config not writable",
       [&] { std::filesystem::create_directory(world.binDir() / "ss-config.yaml"); },
       "write config: "},
      {"core missing", [&] { world.removeProgram("quorlink.exe"); }, "start quorlink: "},
      {"tun2socks missing", [&] { world.removeProgram("tun2socks.exe"); }, "start tun2socks: "},
      {"netsh fails",
       [&] {
         world.addRule("netsh", {"interface", "ip", "set"}, 1);
       },
       "set tun ip: exit status 1"},
      {"index query fails", [&] { world.addRule("powershell", {}, 5); },
       "get ifindex: exit status 5"},
      {"no index", [&] { world.setIfIndex(""); }, "get ifindex: adapter Tessaril not found"},
  };
  const auto standIns = SimWorld::builtPrograms().standIns;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.setScript(json::object());
    std::filesystem::remove(world.binDir() / "ss-config.yaml");
    for (const char* child : {"quorlink.exe", "tun2socks.exe"}) {
      world.installProgram(child, standIns);
    }
    c.arrange();
    const auto mark = world.callCount();

    const auto reply = request(connectRequest("c"));
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.value("success", true), false);
    EXPECT_EQ(reply.value("vpn_state", ""), "disconnected");
    const std::string error = reply.value("error", "");
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(statesOf(client.takeEvents()), (Lines{"connecting", "disconnected(" + error + ")"}));

    const auto calls = linesOf(world.calls(mark));
    ASSERT_GE(calls.size(), tearDownLines().size());
    EXPECT_EQ(Lines(calls.end() - tearDownLines().size(), calls.end()), tearDownLines());
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const auto& l) { return l.starts_with("route add"); }),
              0);
    EXPECT_TRUE(world.runningImages().empty());
  }
  std::filesystem::remove(world.binDir() / "ss-config.yaml");
}

// What a web page can make a browser send to the control port without asking anyone: a form or
// fetch POST whose body is a connect request.
TEST_F(TunnelWorld, ABrowserPostIsClosedUnansweredAndRunsNothing) {
  const auto body = connectRequest("page").dump() + "\n";
  const std::string post =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1:23581\r\nOrigin: https://evil.example\r\n"
      "Content-Type: text/plain\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto mark = world.callCount();
  asio::io_context io;
  asio::ip::tcp::socket page(io);
  page.connect({asio::ip::address_v4::loopback(), 23581});
  asio::write(page, asio::buffer(post));
  std::string received;
  asio::error_code ec;
  std::array<char, 256> chunk;
  while (!ec) received.append(chunk.data(), page.read_some(asio::buffer(chunk), ec));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(received, "");

  // The service goes on serving the app.
  EXPECT_EQ(request({{"type", "status"}, {"id", "s"}}).value("vpn_state", ""), "disconnected");
  EXPECT_TRUE(linesOf(world.calls(mark)).empty());
  EXPECT_TRUE(client.takeEvents().empty());
  const auto log = world.serviceLog();
  const std::string closed = "[Server] HTTP request from 127.0.0.1:";
  EXPECT_NE(log.find(closed), std::string::npos) << log;
  EXPECT_EQ(log.find(closed), log.rfind(closed)) << "logged once";
  EXPECT_EQ(log.find("Connect request"), std::string::npos);
}

// Another program listening on the SOCKS port before the core starts would be handed the whole
// machine's traffic by tun2socks.
TEST_F(TunnelWorld, ASquatterOnTheSocksPortFailsTheBringUpAtOnce) {
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(
      io, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(socksPort)});
  const auto mark = world.callCount();
  const auto started = std::chrono::steady_clock::now();
  const auto reply = request(connectRequest("c1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(reply.value("success", true), false);
  const std::string error = reply.value("error", "");
  EXPECT_EQ(error, "socks port: port " + std::to_string(socksPort) +
                       " is held by another program, not the proxy core")
      << error;
  EXPECT_EQ(statesOf(client.takeEvents()), (Lines{"connecting", "disconnected(" + error + ")"}));
  for (const auto& line : linesOf(world.calls(mark))) {
    EXPECT_FALSE(line.starts_with("tun2socks") || line.starts_with("route add")) << line;
  }
  EXPECT_TRUE(world.runningImages().empty());
}

// A child process running as `uid` that opens `connections` connections to the control port and
// sends `text` on the first; it returns the first `replies` lines that come back there (without
// the last line feed). The others stay open, idle, until it has them. `connected` is called once
// all are open.
std::string requestAsUser(uid_t uid, const std::string& text, std::size_t replies = 1,
                          int connections = 1, const std::function<void()>& connected = {}) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setuid(uid) != 0) ::_exit(2);
    int fd = -1;
    for (int i = 0; i < connections; ++i) {
      const int next = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(23581);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(next, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
      if (fd < 0) fd = next;
    }
    if (::write(out[1], "\x01", 1) != 1) ::_exit(5);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
    char c;
    for (std::size_t lines = 0; lines < replies && ::read(fd, &c, 1) == 1;) {
      if (::write(out[1], &c, 1) != 1) break;
      lines += c == '\n' ? 1 : 0;
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  char c;
  while (::read(out[0], &c, 1) == 1) {
    if (c != '\x01') {
      reply += c;
    } else if (connected) {
      connected();
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (reply.ends_with('\n')) reply.pop_back();
  return reply;
}

// The service tells callers apart by the system's tables: a program of another user (one who is
// not at the console) can neither bring up the tunnel nor take down or replace the tunnel that
// root brought up, while it may still read its state.
TEST_F(TunnelWorld, AnotherUsersProgramCannotDriveTheTunnel) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  constexpr uid_t kNobody = 65534;
  const auto notAtConsole = "not permitted: the caller is not the user at the console";
  EXPECT_EQ(
      json::parse(requestAsUser(kNobody, connectRequest("c0").dump() + "\n")).value("error", ""),
      notAtConsole);
  ASSERT_EQ(request(connectRequest("c1")).value("success", false), true);
  const auto mark = world.callCount();
  EXPECT_EQ(json::parse(requestAsUser(kNobody, R"({"type":"disconnect","id":"d"})"
                                               "\n")),
            json({{"type", "response"},
                  {"id", "d"},
                  {"success", false},
                  {"error", "not permitted: the tunnel belongs to another user"},
                  {"vpn_state", "connected"}}));
  EXPECT_EQ(
      json::parse(requestAsUser(kNobody, connectRequest("c2").dump() + "\n")).value("error", ""),
      notAtConsole);
  EXPECT_EQ(json::parse(requestAsUser(kNobody, R"({"type":"status","id":"s"})"
                                               "\n"))
                .value("vpn_state", ""),
            "connected");
  EXPECT_TRUE(linesOf(world.calls(mark)).empty());
  EXPECT_NE(world.serviceLog().find("user " + std::to_string(kNobody)), std::string::npos);
  // The owner still can.
  EXPECT_EQ(request({{"type", "disconnect"}, {"id", "d1"}}).value("success", false), true);
}

// Another user holds every connection it can get and floods one of them with requests: the
// console user is still served, and the flood costs the service a bounded number of threads.
TEST_F(TunnelWorld, AnotherUsersConnectionsAndFloodLeaveTheConsoleUserServed) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  constexpr uid_t kNobody = 65534;
  constexpr std::size_t kLines = 2000;
  std::string flood;
  for (std::size_t i = 0; i < kLines; ++i)
    flood += R"({"type":"disconnect","id":"f"})"
             "\n";
  ASSERT_EQ(request(connectRequest("c1")).value("success", false), true);
  std::string replies;
  std::promise<void> connected;
  std::thread other(
      [&] { replies = requestAsUser(kNobody, flood, kLines, 64, [&] { connected.set_value(); }); });
  // While the other user's connections are open, the owner connects anew and is answered.
  connected.get_future().wait();
  ControlClient second;
  ASSERT_TRUE(second.connect());
  ASSERT_TRUE(second.send({{"type", "disconnect"}, {"id", "d1"}}));
  EXPECT_EQ(second.responseTo("d1", kBringUp).value("success", false), true);
  other.join();
  // Every line is answered: refused while the tunnel is root's, done once it is down, or busy.
  std::size_t answered = 0;
  std::istringstream lines(replies);
  for (std::string line; std::getline(lines, line);) {
    const auto reply = json::parse(line);
    const auto error = reply.value("error", "");
    EXPECT_TRUE(reply.value("success", false) || error == "busy" ||
                error == "not permitted: the tunnel belongs to another user")
        << line;
    ++answered;
  }
  EXPECT_EQ(answered, kLines);
  EXPECT_EQ(request({{"type", "status"}, {"id", "s"}}).value("vpn_state", ""), "disconnected");
}

TEST_F(TunnelWorld, AddressesThatAreNotIPv4AreSkippedAndLogged) {
  const auto reply = request(connectRequest("c1", "203.0.113.5", "-f"));
  EXPECT_EQ(reply.value("success", false), true);
  Lines adds;
  for (const auto& l : linesOf(world.calls())) {
    if (l.starts_with("route add")) adds.push_back(l);
  }
  EXPECT_EQ(adds, (Lines{"route add 0.0.0.0 mask 128.0.0.0 198.18.0.1 if 17 metric 1",
                         "route add 128.0.0.0 mask 128.0.0.0 198.18.0.1 if 17 metric 1"}));
  const auto log = world.serviceLog();
  EXPECT_NE(log.find("[VPN] route [add 203.0.113.5 mask 255.255.255.255 -f metric 1]: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[VPN] route [add 8.8.4.4 mask 255.255.255.255 -f metric 1]: "),
            std::string::npos);
  EXPECT_NE(log.find(" (continuing)\n"), std::string::npos);
}

TEST_F(TunnelWorld, ConnectWhileUpIsRefusedAndDisconnectedTwiceIsHarmless) {
  // Two connects and a ping in a row: the ping and the refused connect are answered while the
  // accepted one is still at work. Each connect runs on a task of its own, so either may win.
  ASSERT_TRUE(client.send(connectRequest("c1")));
  ASSERT_TRUE(client.send(connectRequest("c2")));
  ASSERT_TRUE(client.send({{"type", "ping"}, {"id", "p"}}));
  std::vector<json> replies;
  while (replies.size() < 3) {
    auto message = client.next(kBringUp);
    ASSERT_TRUE(message.is_object());
    if (message.value("type", "") == "response") replies.push_back(message);
  }
  const auto& accepted = replies[2];
  EXPECT_EQ(accepted.value("success", false), true) << accepted;
  const std::string refusedId = accepted.value("id", "") == "c1" ? "c2" : "c1";
  std::sort(replies.begin(), replies.begin() + 2,
            [](const json& a, const json& b) { return a.value("id", "") < b.value("id", ""); });
  EXPECT_EQ(replies[0], json({{"type", "response"},
                              {"id", refusedId},
                              {"success", false},
                              {"error", "already connecting"},
                              {"vpn_state", "connecting"}}));
  EXPECT_EQ(replies[1], json({{"type", "response"}, {"id", "p"}, {"success", true}}));

  const auto mark = world.callCount();
  EXPECT_EQ(request(connectRequest("c3")), json({{"type", "response"},
                                                 {"id", "c3"},
                                                 {"success", false},
                                                 {"error", "already connected"},
                                                 {"vpn_state", "connected"}}));
  ASSERT_EQ(request({{"type", "disconnect"}, {"id", "d1"}}).value("success", false), true);
  const auto afterFirst = world.callCount();
  EXPECT_EQ(
      request({{"type", "disconnect"}, {"id", "d2"}}),
      json({{"type", "response"}, {"id", "d2"}, {"success", true}, {"vpn_state", "disconnected"}}));
  EXPECT_EQ(world.callCount(), afterFirst);
  EXPECT_EQ(statesOf(client.takeEvents()), (Lines{"disconnecting", "disconnected"}));
  EXPECT_EQ(linesOf(world.calls(mark)), tearDownLines());
}

TEST_F(TunnelWorld, DisconnectWhileTheCoreNeverAnswersSlow) {
  world.setCoreListens(false);
  ASSERT_TRUE(client.send(connectRequest("c1")));
  ASSERT_FALSE(client.eventWith("connecting").is_null());
  const auto coreRuns = [&] {
    const auto images = world.runningImages();
    return std::find(images.begin(), images.end(), "quorlink.exe") != images.end();
  };
  for (int i = 0; i < 1000 && !coreRuns(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(coreRuns());
  // Bring-up now waits for the SOCKS port; a disconnect tears down at once.
  auto reply = request({{"type", "disconnect"}, {"id", "d1"}}, 10s);
  EXPECT_EQ(reply.value("success", false), true);
  EXPECT_TRUE(world.runningImages().empty());
  const auto mark = world.callCount();

  reply = client.responseTo("c1", kBringUp);
  const std::string error =
      "socks port: port " + std::to_string(socksPort) + " not ready after 20s";
  EXPECT_EQ(reply, json({{"type", "response"},
                         {"id", "c1"},
                         {"success", false},
                         {"error", error},
                         {"vpn_state", "disconnected"}}));
  EXPECT_EQ(statesOf(client.takeEvents()),
            (Lines{"connecting", "disconnecting", "disconnected", "disconnected(" + error + ")"}));
  // The failed bring-up tore down a second time; the first tear-down had emptied the server
  // address, so no route deletions this time.
  EXPECT_EQ(linesOf(world.calls(mark)),
            (Lines{"taskkill /F /IM tun2socks.exe", "taskkill /F /IM quorlink.exe"}));
}

TEST_F(TunnelWorld, AdapterThatNeverAppearsSlow) {
  world.setAdapterAppears(false);
  const auto reply = request(connectRequest("c1"));
  const std::string error = "tun adapter: TUN adapter Tessaril not ready after 15s";
  EXPECT_EQ(reply.value("error", ""), error);
  EXPECT_EQ(statesOf(client.takeEvents()), (Lines{"connecting", "disconnected(" + error + ")"}));
  EXPECT_TRUE(world.runningImages().empty());
}

// Once the core has gone its SOCKS port is free for anyone, and tun2socks would hand the traffic
// to whoever takes it: the watch notices the end of its child long before its 15 s tick (the
// time-out only bounds a broken watch).
TEST_F(TunnelWorld, HealthWatchNoticesTheCoresEndBeforeItsTick) {
  ASSERT_EQ(request(connectRequest("c1")).value("success", false), true);
  ASSERT_TRUE(world.killImage("quorlink.exe"));
  ASSERT_FALSE(client.eventWith("disconnected", 10s).is_null());
  EXPECT_EQ(statesOf(client.takeEvents()),
            (Lines{"connecting", "connected", "disconnecting", "disconnected"}));
  EXPECT_TRUE(world.runningImages().empty());
}

TEST_F(TunnelWorld, HealthWatchDropsTheTunnelWhenTun2socksDiesSlow) {
  ASSERT_EQ(request(connectRequest("c1")).value("success", false), true);
  const auto mark = world.callCount();
  ASSERT_TRUE(world.killImage("tun2socks.exe"));
  // First check 15 s after connecting; it asks after the service's own children, so no process
  // list is run for it.
  ASSERT_FALSE(client.eventWith("disconnected", 25s).is_null());
  EXPECT_EQ(statesOf(client.takeEvents()),
            (Lines{"connecting", "connected", "disconnecting", "disconnected"}));
  EXPECT_NE(world.serviceLog().find("[VPN] Health check failed, disconnecting"), std::string::npos);
  EXPECT_EQ(linesOf(world.calls(mark)), tearDownLines());
  EXPECT_TRUE(world.routes().empty());
  EXPECT_TRUE(world.runningImages().empty());
}

// A tunnel that heals: its server is a loopback listener here, so the server check can pass.
class HealingWorld : public TunnelWorld {
 protected:
  json healingConnect(const std::string& id) {
    json message = connectRequest(id, "127.0.0.1");
    message["config"]["port"] = server.local_endpoint().port();
    message["auto_reconnect"] = true;
    return message;
  }

  asio::io_context io;
  asio::ip::tcp::acceptor server{io, {asio::ip::address_v4::loopback(), 0}};
};

TEST_F(HealingWorld, ADeadTun2socksIsRestartedWithoutDroppingTheHalfRoutes) {
  ASSERT_EQ(request(healingConnect("c1")).value("success", false), true);
  client.takeEvents();
  const auto mark = world.callCount();
  ASSERT_TRUE(world.killImage("tun2socks.exe"));
  const auto healed = client.eventWith("connected", 5s);
  ASSERT_FALSE(healed.is_null()) << world.serviceLog();
  const auto events = client.takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (json{{"type", "stateChanged"},
                             {"vpn_state", "connecting"},
                             {"reason", "reconnecting"},
                             {"attempt", 1}}));
  for (const auto& line : linesOf(world.calls(mark))) {
    EXPECT_FALSE(line.starts_with("route delete")) << line;
    EXPECT_FALSE(line.starts_with("taskkill")) << line;
  }
  EXPECT_EQ(world.runningImages().size(), 2u);
  EXPECT_EQ(request({{"type", "status"}, {"id", "s"}}).value("vpn_state", ""), "connected");
}

TEST_F(HealingWorld, ANewGatewayMovesTheHostRoutesWithinATickSlow) {
  ASSERT_EQ(request(healingConnect("c1")).value("success", false), true);
  const auto mark = world.callCount();
  auto script = world.script();
  script["gateway"] = "10.0.0.1";
  world.setScript(script);
  std::this_thread::sleep_for(17s);  // one tick of the health watch and its work
  Lines moved;
  for (const auto& line : linesOf(world.calls(mark))) {
    if (line.starts_with("route")) moved.push_back(line);
  }
  EXPECT_EQ(moved, (Lines{"route delete 127.0.0.1 mask 255.255.255.255",
                          "route add 127.0.0.1 mask 255.255.255.255 10.0.0.1 metric 1",
                          "route delete 8.8.8.8 mask 255.255.255.255",
                          "route add 8.8.8.8 mask 255.255.255.255 10.0.0.1 metric 1",
                          "route delete 8.8.4.4 mask 255.255.255.255",
                          "route add 8.8.4.4 mask 255.255.255.255 10.0.0.1 metric 1"}));
  EXPECT_TRUE(client.eventWith("disconnecting", 1s).is_null());
  EXPECT_EQ(statesOf(client.takeEvents()), (Lines{"connecting", "connected"}));
}

// The traffic figures of the tunnel adapter: in this world its index is that of the test's own
// loopback, whose counters are real.
TEST_F(TunnelWorld, StatsAreTheAdaptersCountersWhileConnected) {
  EXPECT_EQ(
      request({{"type", "stats"}, {"id", "s0"}}),
      (json{{"type", "response"}, {"id", "s0"}, {"success", false}, {"error", "not connected"}}));
  world.setIfIndex("1");
  ASSERT_EQ(request(connectRequest("c1")).value("success", false), true);
  const auto before = request({{"type", "stats"}, {"id", "s1"}});
  ASSERT_EQ(before.value("success", false), true) << before;

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket sender(io), receiver(io);
  sender.connect(acceptor.local_endpoint());
  acceptor.accept(receiver);
  const std::string block(256 * 1024, 'x');
  asio::write(sender, asio::buffer(block));
  std::string got(block.size(), '\0');
  asio::read(receiver, asio::buffer(got));

  const auto after = request({{"type", "stats"}, {"id", "s2"}});
  ASSERT_EQ(after.value("success", false), true) << after;
  EXPECT_GE(after.value("bytes_received", 0ull),
            before.value("bytes_received", 0ull) + block.size());
  EXPECT_GE(after.value("bytes_sent", 0ull), before.value("bytes_sent", 0ull) + block.size());
  ASSERT_EQ(request({{"type", "disconnect"}, {"id", "d1"}}).value("success", false), true);
  EXPECT_EQ(request({{"type", "stats"}, {"id", "s3"}}).value("error", ""), "not connected");
}

// ---- Leak protection: the IPv6 block and the kill switch ----

const Lines kProtectionLines = {
    "netsh interface ipv4 set dnsservers name=Tessaril source=static address=8.8.8.8 "
    "register=none validate=no",
    "netsh interface ipv4 add dnsservers name=Tessaril address=8.8.4.4 index=2 validate=no",
    "netsh interface ipv4 set interface interface=Tessaril metric=1",
    "netsh interface ipv6 add route prefix=2000::/3 interface=1 store=active",
    "netsh interface ipv6 add route prefix=fc00::/7 interface=1 store=active",
};
const Lines kIpv6Routes = {"2000::/3 interface 1", "fc00::/7 interface 1"};
constexpr auto kFilterCount = 32;  // see killSwitchFilters: 28 permits and 4 blocks

json protectedRequest(json message) {
  message["block_ipv6"] = true;
  message["kill_switch"] = true;
  return message;
}

TEST_F(TunnelWorld, ProtectionIsInPlaceBeforeTheFirstRouteIntoTheTunnelAndGoesAfterTheLast) {
  const auto mark = world.callCount();
  ASSERT_EQ(request(protectedRequest(connectRequest("c1"))).value("success", false), true)
      << world.serviceLog();
  // Bring-up: the adapter's resolvers and the IPv6 block once the adapter has its address, the
  // filters once its index is known, then the routes.
  auto expected = bringUpLines();
  const auto afterAddress = std::ranges::find_if(
      expected, [](const auto& l) { return l.starts_with("netsh interface ip set address"); });
  expected.insert(afterAddress + 1, kProtectionLines.begin(), kProtectionLines.end());
  const auto firstRoute = std::ranges::find_if(
      expected, [](const auto& l) { return l.starts_with("route add 203.0.113.5"); });
  expected.insert(firstRoute, "wfp install " + std::to_string(kFilterCount));
  EXPECT_EQ(callsWithoutAdapterQueries(mark), expected);
  EXPECT_EQ(world.ipv6Routes(), kIpv6Routes);
  const auto filters = world.filters();
  ASSERT_EQ(filters.size(), static_cast<std::size_t>(kFilterCount));
  const auto server =
      std::ranges::find(filters, json("proxy server"), [](const json& f) { return f["name"]; });
  ASSERT_NE(server, filters.end());
  EXPECT_EQ((*server)["conditions"], (json{{{"field", "protocol"}, {"value", 6}},
                                           {{"field", "remote address"}, {"value", "203.0.113.5"}},
                                           {{"field", "remote port"}, {"value", 8388}}}));
  EXPECT_TRUE(std::filesystem::exists(world.binDir() / "ipv6-blocked"));

  // Tear-down: the routes, the IPv6 block, the children, and the filters last of all.
  const auto down = world.callCount();
  ASSERT_EQ(request({{"type", "disconnect"}, {"id", "d1"}}).value("success", false), true);
  auto teardown = tearDownLines();
  const auto children =
      std::ranges::find_if(teardown, [](const auto& l) { return l.starts_with("taskkill"); });
  teardown.insert(children,
                  {"netsh interface ipv6 delete route prefix=2000::/3 interface=1 store=active",
                   "netsh interface ipv6 delete route prefix=fc00::/7 interface=1 store=active"});
  teardown.push_back("wfp close");
  EXPECT_EQ(linesOf(world.calls(down)), teardown);
  EXPECT_EQ(world.ipv6Routes(), Lines{});
  EXPECT_EQ(world.filters(), json::array());
  EXPECT_FALSE(std::filesystem::exists(world.binDir() / "ipv6-blocked"));
}

TEST_F(TunnelWorld, AProtectedBringUpThatFailsLeavesNoBlockAndNoFilters) {
  world.setIfIndex("seventeen");
  const auto reply = request(protectedRequest(connectRequest("c1")));
  EXPECT_EQ(reply.value("error", ""), "kill switch: not an interface index: \"seventeen\"");
  EXPECT_EQ(world.ipv6Routes(), Lines{});
  EXPECT_EQ(world.filters(), json::array());
  EXPECT_EQ(linesOf(world.calls()).back(), "wfp close");
  EXPECT_TRUE(world.routes().empty());
  EXPECT_TRUE(world.runningImages().empty());
}

TEST_F(TunnelWorld, AServiceThatEndedWithTheIpv6BlockInPlaceRemovesItAtItsNextStart) {
  auto message = connectRequest("c1");
  message["block_ipv6"] = true;
  ASSERT_EQ(request(message).value("success", false), true);
  world.stopService();
  world.endAllProcesses();
  EXPECT_EQ(world.ipv6Routes(), kIpv6Routes);
  ASSERT_EQ(world.startService(), "");
  // Once it serves, so shortly after it listens.
  for (int i = 0; i < 100 && !world.ipv6Routes().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(world.ipv6Routes(), Lines{});
  EXPECT_NE(world.serviceLog().find("[VPN] Removing the IPv6 block of an earlier run"),
            std::string::npos);
}

TEST_F(HealingWorld, AHealKeepsTheIpv6BlockAndMovesTheKillSwitchToTheNewAdapter) {
  ASSERT_EQ(request(protectedRequest(healingConnect("c1"))).value("success", false), true);
  client.takeEvents();
  const auto mark = world.callCount();
  ASSERT_TRUE(world.killImage("tun2socks.exe"));
  ASSERT_FALSE(client.eventWith("connected", 5s).is_null()) << world.serviceLog();
  Lines protection;
  for (const auto& line : linesOf(world.calls(mark))) {
    if (line.starts_with("wfp") || line.starts_with("netsh interface ipv")) {
      protection.push_back(line);
    }
  }
  // The new adapter's resolvers and its filters in place of the old one's, in one step; the
  // IPv6 block and the filters never went.
  EXPECT_EQ(protection, (Lines{kProtectionLines[0], kProtectionLines[1], kProtectionLines[2],
                               "wfp install " + std::to_string(kFilterCount)}));
  EXPECT_EQ(world.ipv6Routes(), kIpv6Routes);
  EXPECT_EQ(world.filters().size(), static_cast<std::size_t>(kFilterCount));
}

}  // namespace
}  // namespace tessaril::sim
