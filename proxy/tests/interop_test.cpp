// The built core against Debian's ss-server, the peer we did not write: one row per cipher
// (download and upload by hash, a UDP round trip, an HTTP CONNECT), then a wrong password, a
// server gone, many connections, the front's malformed requests, the idle time-out and each way
// the program refuses to start, with its exit code and one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>

#include "common/core_exit.h"
#include "common/platform/process.h"
#include "peers.h"
#include "temp_dir.h"

namespace tessaril::proxy::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tessaril::test::TempDir;

// Quotes and backslashes, as the service's writer escapes them, reach the server intact.
const std::string kPassword = "pa\"ss\\word $`";
// 6 MiB, far more than one read or one sealed chunk holds, so the relay has to carry on through
// many of them.
constexpr std::size_t kBulk = 6 * 1024 * 1024;

// Each call picks a new local port, so two cores built from separate calls can run side by side.
// Core reads that port back from "socks_port".
json coreConfig(int serverPort, const std::string& cipher,
                const std::string& password = kPassword) {
  return {{"server", "127.0.0.1"},
          {"port", serverPort},
          {"method", cipher},
          {"password", password},
          {"socks_port", freePort()}};
}

// The parameter is the cipher's name as ss-server spells it. Each cipher gets a server, target and
// core of its own.
class Interop : public ::testing::TestWithParam<std::string> {};

TEST_P(Interop, CarriesTcpUdpAndHttpThroughSsServer) {
  TempDir dir;
  Target target;
  // The server must be up before the core is used. Destruction runs the other way: the core goes
  // first, then the server, the target and the directory with their files.
  SsServer server(dir.path(), GetParam(), kPassword);
  ASSERT_TRUE(server.ready());
  // Stream ciphers as the profile names its default ("AES-256-CFB"): letter case is ignored.
  auto method = GetParam();
  if (!method.contains("gcm") && !method.contains("poly1305")) {
    // The lambda takes an unsigned char because toupper is undefined for negative values, which a
    // plain char may have.
    std::ranges::transform(method, method.begin(), [](unsigned char c) { return std::toupper(c); });
  }
  Core core(dir.path(), coreConfig(server.port(), method));
  ASSERT_TRUE(core.ready());

  {
    Client download(core.port());
    ASSERT_EQ(download.socksConnect(target.port()), 0);
    ASSERT_TRUE(download.send("GET " + std::to_string(kBulk) + "\n"));
    // The target seeds its pattern with the requested size, hence kBulk twice. Comparing hashes
    // keeps a failure from printing 6 MiB.
    EXPECT_EQ(sha256(download.receiveAll()), sha256(pattern(kBulk, kBulk)));
  }
  {
    Client upload(core.port());
    ASSERT_EQ(upload.socksConnect(target.port()), 0);
    // The seed differs from the download's, so these bytes cannot be mistaken for that pattern.
    const auto data = pattern(kBulk, 7);
    ASSERT_TRUE(upload.send("PUT " + std::to_string(kBulk) + "\n" + data));
    // The answer is 64 hex digits and a newline, 65 bytes. The target sends it only after it has
    // read the whole upload.
    EXPECT_EQ(upload.receive(65), sha256(data) + "\n");
  }
  EXPECT_EQ(udpRoundTrip(core.port(), target.port(), "datagram of " + GetParam()),
            "datagram of " + GetParam());
  {
    Client connect(core.port());
    ASSERT_TRUE(connect.send("CONNECT 127.0.0.1:" + std::to_string(target.port()) +
                             " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Exactly the 39 bytes of the reply are read, so that whatever follows belongs to the tunnel
    // and is left for receiveAll.
    EXPECT_EQ(connect.receive(39), "HTTP/1.1 200 Connection established\r\n\r\n");
    ASSERT_TRUE(connect.send("GET 100000\n"));
    EXPECT_EQ(sha256(connect.receiveAll()), sha256(pattern(100000, 100000)));
  }
}

// Every cipher of the issue that ss-server 3.3.5 and libgcrypt both have; xchacha20-ietf-poly1305
// is refused at start (ExitCodes below).
INSTANTIATE_TEST_SUITE_P(Ciphers, Interop,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "aes-128-cfb", "aes-192-cfb",
                                           "aes-256-cfb", "aes-128-ctr", "aes-192-ctr",
                                           "aes-256-ctr", "chacha20-ietf"),
                         [](const auto& row) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so aes-128-gcm becomes aes_128_gcm.
                           auto name = row.param;
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

// The order of the members matters: server writes its settings into dir, so dir has to be built
// before it and removed after it.
class CoreAgainstServer : public ::testing::Test {
 protected:
  TempDir dir;
  Target target;
  SsServer server{dir.path(), "aes-256-gcm", kPassword};
};

TEST_F(CoreAgainstServer, AbsoluteFormGetAndNamesResolvedByTheServer) {
  Core core(dir.path(), coreConfig(server.port(), "aes-256-gcm"));
  ASSERT_TRUE(core.ready());
  {
    Client http(core.port());
    ASSERT_TRUE(http.send("GET http://127.0.0.1:" + std::to_string(target.port()) +
                          "/a/page?q=1 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n"));
    // The target's page repeats the request line and headers it received, so the answer shows what
    // the core passed on.
    const auto answer = http.receiveAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.contains("page GET /a/page?q=1 HTTP/1.1\n")) << answer;
    EXPECT_TRUE(answer.contains("Connection: close")) << answer;
    EXPECT_FALSE(answer.contains("Proxy-Connection")) << answer;
  }
  {
    Client byName(core.port());
    // The address is sent as a name (type 3) although it looks like a number, which takes the path
    // for names without needing a DNS entry.
    ASSERT_EQ(byName.socksConnectName("127.0.0.1", target.port()), 0);
    ASSERT_TRUE(byName.send("GET 1000\n"));
    EXPECT_EQ(byName.receiveAll(), pattern(1000, 1000));
  }
}

TEST_F(CoreAgainstServer, WrongPasswordDeliversNothingAndTheCoreLivesOn) {
  Core wrong(dir.path(), coreConfig(server.port(), "aes-256-gcm", "not the password"));
  ASSERT_TRUE(wrong.ready());
  {
    Client client(wrong.port(), 5000);
    EXPECT_EQ(client.socksConnect(target.port()), 0);  // the server was reached
    client.send("GET 1000\n");
    // The server cannot decrypt the request, so nothing comes back. receiveAll returns an empty
    // string whether the connection is closed or the 5 seconds run out.
    EXPECT_EQ(client.receiveAll(), "");
  }
  EXPECT_TRUE(wrong.running());
  // Runs beside the first core against the same server, which shows that the failed attempt left
  // the server usable too.
  Core right(dir.path(), coreConfig(server.port(), "aes-256-gcm"));
  Client client(right.port());
  ASSERT_EQ(client.socksConnect(target.port()), 0);
  client.send("GET 1000\n");
  EXPECT_EQ(client.receiveAll(), pattern(1000, 1000));
}

TEST_F(CoreAgainstServer, ServerGoneTellsTheClientAtOnceAndTheCoreLivesOn) {
  Core core(dir.path(), coreConfig(server.port(), "aes-256-gcm"));
  ASSERT_TRUE(core.ready());
  Client held(core.port(), 5000);
  ASSERT_EQ(held.socksConnect(target.port()), 0);
  // The target sends nothing after HOLD and keeps its end open, so it is the stopped server that
  // ends this connection.
  ASSERT_TRUE(held.send("HOLD\n"));
  server.stop();
  // closedByPeer is false when the wait times out, so the close has to arrive within the client's
  // 5 seconds.
  EXPECT_TRUE(held.closedByPeer());
  // A new connection hears "connection refused" from SOCKS, an HTTP client a 502.
  Client refused(core.port(), 5000);
  // 5 is the SOCKS reply code for "connection refused".
  EXPECT_EQ(refused.socksConnect(target.port()), 5);
  Client http(core.port(), 5000);
  ASSERT_TRUE(http.send("CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(http.receiveAll().starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_TRUE(core.running());
}

TEST_F(CoreAgainstServer, ManyConnectionsAtOnce) {
  Core core(dir.path(), coreConfig(server.port(), "aes-256-gcm"));
  ASSERT_TRUE(core.ready());
  constexpr int kConnections = 200;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kConnections; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      // Sizes run from 50000 to 248403 bytes, each with its own seed, so data delivered to the
      // wrong connection makes the comparison fail.
      const std::size_t size = 50000 + static_cast<std::size_t>(i) * 997;
      Client client(core.port(), 30000);
      if (client.socksConnect(target.port()) != 0) return false;
      client.send("GET " + std::to_string(size) + "\n");
      return client.receiveAll() == pattern(size, static_cast<unsigned>(size));
    }));
  }
  int good = 0;
  // get() waits for its thread, so all clients are finished before core and the fixture's members
  // are destroyed.
  for (auto& f : done) good += f.get() ? 1 : 0;
  EXPECT_EQ(good, kConnections);
}

TEST_F(CoreAgainstServer, MalformedRequestsGetTheirReplyAndCloseWithoutHurtingOthers) {
  Core core(dir.path(), coreConfig(server.port(), "aes-256-gcm"));
  ASSERT_TRUE(core.ready());
  // Clients that stall half-way hold nothing up.
  Client stalledSocks(core.port());
  // The greeting announces one method and stops before naming it. The HTTP request below likewise
  // lacks the blank line that ends its head.
  stalledSocks.send(std::string("\x05\x01", 2));
  Client stalledHttp(core.port());
  stalledHttp.send("GET http://h/ HTTP/1.1\r\n");

  const std::string badRequest = "HTTP/1.1 400 Bad Request\r\n";
  // Each reply is only the start of the expected answer. Binary strings are given their length
  // because they may hold zero bytes, where a C string would end. The second and third rows send
  // greeting and request at once, so their answers begin with the greeting's 5, 0. In the last row
  // 20000 bytes without a line end outgrow the head's limit.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
      {std::string("\x05\x01\x00\x05\x02\x00\x01\x01\x02\x03\x04\x00\x50", 13),
       std::string("\x05\x00\x05\x07", 4)},
      {std::string("\x05\x01\x00\x05\x01\x00\x07\x01", 8), std::string("\x05\x00\x05\x08", 4)},
      {std::string("\x04\x01\x00\x50\x01\x02\x03\x04\x00", 9), ""},
      {"GET / HTTP/1.1\r\n\r\n", badRequest},
      {"CONNECT nowhere HTTP/1.1\r\n\r\n", badRequest},
      {"GET http://h/ HTTP/1.1\r\n" + std::string(20000, 'x'), "HTTP/1.1 431 "},
  };
  for (const auto& [request, reply] : cases) {
    Client client(core.port(), 5000);
    ASSERT_TRUE(client.send(request));
    const auto answer = client.receiveAll();
    EXPECT_TRUE(answer.starts_with(reply)) << "got " << answer.size() << " bytes";
  }
  // The two stalled clients are still connected here, so this also shows that they block nobody.
  Client good(core.port());
  ASSERT_EQ(good.socksConnect(target.port()), 0);
  good.send("GET 1000\n");
  EXPECT_EQ(good.receiveAll(), pattern(1000, 1000));
  EXPECT_TRUE(core.running());
}

TEST_F(CoreAgainstServer, IdleConnectionsEndAfterTheTimeout) {
  // The service always writes 30 s; a file of our own asks for 1 s.
  const int socksPort = freePort();
  const auto file = dir.path() / "short-timeout.yaml";
  // Written by hand because coreConfig has no timeout entry. The password is kPassword with its
  // quote and backslash escaped for a double-quoted YAML string, so the two must change together.
  writePrivate(file, "mixed-port: " + std::to_string(socksPort) +
                         "\nproxies:\n  - name: t\n    type: ss\n    server: \"127.0.0.1\"\n"
                         "    port: " +
                         std::to_string(server.port()) +
                         "\n    cipher: \"aes-256-gcm\"\n    password: \"pa\\\"ss\\\\word $`\"\n"
                         "    timeout: 1\n");
  auto core = platform::Process::start(program(QUORLINK_PROGRAM, {"-f", file.string()}));
  ASSERT_TRUE(core);
  ASSERT_TRUE(waitForPort(socksPort));
  // The client waits 8 s: longer than the core's time-out of 1 s, shorter than the 30 s of
  // ss-server, so a close seen in time comes from the core.
  Client idle(socksPort, 8000);
  ASSERT_EQ(idle.socksConnect(target.port()), 0);
  ASSERT_TRUE(idle.send("HOLD\n"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedByPeer());
  // Half the time-out is enough to tell an idle close from one that came at once, and leaves room
  // for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  (void)core->terminate();
}

// The program as the service starts it, refusing to start: its exit code and its one line.
TEST(Program, EachRefusalHasItsExitCodeAndOneLine) {
  TempDir dir;
  // Writes the text into the test's directory and returns the path, so a case can create its file
  // right in its argument list.
  const auto writeFile = [&](const std::string& name, const std::string& text) {
    writePrivate(dir.path() / name, text);
    return (dir.path() / name).string();
  };
  const int taken = freePort();
  // This socket listens until the end of the test, so the port stays occupied when the "port in
  // use" case starts the program.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(taken));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // Nothing has to listen on 8388: these cases end while the program starts, before any client
  // could make it connect there.
  const auto config = [&](int port, const std::string& cipher) {
    return "mixed-port: " + std::to_string(port) +
           "\nproxies:\n  - name: t\n    type: ss\n    server: \"127.0.0.1\"\n    port: 8388\n"
           "    cipher: \"" +
           cipher + "\"\n    password: \"p\"\n";
  };
  // facts holds the values that coreExitReason puts into its text, and detail a further piece the
  // line must contain, left empty when there is none.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    CoreExit code;
    CoreExitFacts facts;
    std::string detail;
  };
  const Case cases[] = {
      {"no arguments", {}, CoreExit::usage, {}, "usage: quorlink -f <configuration file>"},
      {"missing file",
       {"-f", (dir.path() / "absent.yaml").string()},
       CoreExit::configUnreadable,
       {},
       "cannot open the file"},
      {"malformed file",
       {"-f", writeFile("bad.yaml", "mixed-port: x\n")},
       CoreExit::configMalformed,
       {},
       "\"mixed-port\" is not a number"},
      {"unknown cipher",
       {"-f", writeFile("rc4.yaml", config(freePort(), "rc4-md5"))},
       CoreExit::cipherUnsupported,
       {"rc4-md5", 0},
       "unknown cipher"},
      {"a cipher libgcrypt lacks",
       {"-f", writeFile("x.yaml", config(freePort(), "xchacha20-ietf-poly1305"))},
       CoreExit::cipherUnsupported,
       {"xchacha20-ietf-poly1305", 0},
       "cannot do"},
      {"port in use",
       {"-f", writeFile("taken.yaml", config(taken, "aes-256-gcm"))},
       CoreExit::portInUse,
       {"aes-256-gcm", taken},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell sends stderr to the captured stdout. The first argument after the script becomes
    // $0, the program, and the rest become "$@". exec replaces the shell, so the exit code is the
    // program's own.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>&1", QUORLINK_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto launch = program("sh", args);
    launch.captureOutput = true;
    auto ran = platform::run(launch);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exitCode, static_cast<int>(c.code));
    // The expected text is built by the shared coreExitReason from the same code and facts, so a
    // change of wording there does not need a change here.
    const std::string prefix = "quorlink: " + coreExitReason(static_cast<int>(c.code), c.facts);
    EXPECT_TRUE(ran->output.starts_with(prefix)) << ran->output;
    EXPECT_TRUE(ran->output.contains(c.detail)) << ran->output;
    // Exactly one newline means that the message is ended and that no second line follows it.
    EXPECT_EQ(std::ranges::count(ran->output, '\n'), 1) << ran->output;
  }
  ::close(listener);
}

}  // namespace
}  // namespace tessaril::proxy::test
