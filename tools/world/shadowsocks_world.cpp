/*
 * Adds real proxy traffic to a simulated world without leaving the machine: it runs a Shadowsocks
 * server, an API with a demo account and a target page, all on loopback. _start brings them up in
 * order of need, since the servers are handed the configuration, certificate and accounts written
 * before them, and returns an error text that the constructor keeps. fetchThroughSocks asks for a
 * page through a local SOCKS port with blocking sockets. The destructor ends the servers before
 * the simulated world and its directory go.
 */
#include "shadowsocks_world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "sim_platform.h"
#include "world_state.h"

namespace tessaril::sim {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The one Shadowsocks cipher of the world's server.
const std::string kCipher = "aes-256-gcm";

class Socket {
 public:
  Socket() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (_fd >= 0) ::close(_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return _fd; }

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  bool connect(int port) {
    const auto a = loopback(port);
    return ::connect(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  void setTimeout(int ms) {
    // For 1500 ms this is 1 s and 500000 µs. The limit holds for each call, not for a whole
    // exchange, and 0 means no limit.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  bool sendAll(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by default
      // end the process. A send may take only part of the data, hence the loop.
      const auto n = ::send(_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool receiveExactly(std::size_t size, std::string& out) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
      const auto n = ::recv(_fd, out.data() + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::string receiveAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(_fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int _fd;
};

// A loopback port nobody uses at this moment.
int freePort() {
  Socket s;
  auto a = Socket::loopback(0);
  // Port 0 makes the system choose, and getsockname tells which port it was. The socket closes on
  // return, so the port is free for the server that gets the number; a result of 0 means failure.
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket for each try, because POSIX leaves the state of one whose connect failed
    // unspecified.
    if (Socket().connect(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

fs::path findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    // Without a further colon find gives npos, which min cuts to the length. For /a:/b the parts
    // are 0 to 2 and 3 to 5, then start is 6, past the size 5, and the loop ends.
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

std::string randomText(std::size_t size) {
  static const char kLetters[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  std::random_device seed;
  // sizeof counts the closing NUL, so the last letter is at sizeof - 2: for "AB" the size is 3 and
  // the last index 1.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += kLetters[pick(seed)];
  return out;
}

bool writePrivate(const fs::path& file, const std::string& text) {
  // The mode takes effect only when this call creates the file. Setting it here and not afterwards
  // leaves no moment in which other users could open the file and read a password.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Runs a program to its end; false when it could not start or did not end within `timeout`.
bool runToEnd(const fs::path& program, const std::vector<std::string>& args, const fs::path& output,
              std::chrono::milliseconds timeout) {
  std::string error;
  const int pid = startProcess(program, args, currentEnvironment(), output, error);
  if (pid < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!childEnded(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      endChild(pid);
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  // True only says that the program ended; the exit code is not looked at, so _start also checks
  // for the certificate file.
  return true;
}

int portOf(const std::string& url) {
  const auto colon = url.rfind(':');
  try {
    // After the last colon stoi reads digits and stops at the rest: 8443/v1 gives 8443. Text
    // without a number ends as 0, which _start refuses.
    return colon == std::string::npos ? 443 : std::stoi(url.substr(colon + 1));
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::string ShadowsocksWorld::apiBaseUrl() {
  return TESSARIL_API_BASE_URL;
}

std::string ShadowsocksWorld::trustedCertificateFile() {
  return TESSARIL_API_CA_FILE;
}

std::string ShadowsocksWorld::targetUrl() const {
  return "http://127.0.0.1:" + std::to_string(_targetPort) + "/";
}

ShadowsocksWorld::ShadowsocksWorld() : ShadowsocksWorld(Options{}) {}

ShadowsocksWorld::ShadowsocksWorld(Options options)
    : _sim(std::move(options.programs)), _password(std::move(options.password)) {
  if (_password.empty()) _password = randomText(16);
  // A failed start does not throw. The object exists all the same, so its destructor ends whatever
  // had been started.
  _error = _start();
}

ShadowsocksWorld::~ShadowsocksWorld() {
  if (_httpPid > 0) endChild(_httpPid);
  if (_ssServerPid > 0) endChild(_ssServerPid);
  // Only a certificate this world placed is removed; after an early failure the file there may
  // come from elsewhere.
  if (_caWritten) {
    std::error_code ec;
    fs::remove(trustedCertificateFile(), ec);
  }
}

std::string ShadowsocksWorld::_start() {
  const fs::path dir = _sim.dir();
  const int apiPort = portOf(apiBaseUrl());
  _ssPort = freePort();
  _targetPort = freePort();
  if (apiPort <= 0 || _ssPort <= 0 || _targetPort <= 0) return "no free loopback port";

  // The Shadowsocks server; the password travels in a private file, never on a command line.
  const json server = {{"server", "127.0.0.1"}, {"server_port", _ssPort}, {"password", _password},
                       {"method", kCipher},     {"timeout", 30},          {"mode", "tcp_and_udp"}};
  if (!writePrivate(dir / "ss-server.json", server.dump())) return "cannot write ss-server.json";
  std::string error;
  _ssServerPid = startProcess(findProgram("ss-server"), {"-c", (dir / "ss-server.json").string()},
                              currentEnvironment(), dir / "ss-server.out", error);
  if (_ssServerPid < 0) return "ss-server: " + error;

  // The API's certificate, made now, trusted by the app through the build's certificate file.
  const auto cert = dir / "api-cert.pem";
  const auto key = dir / "api-key.pem";
  if (!runToEnd(findProgram("openssl"),
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                 "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key.string(), "-out",
                 cert.string()},
                dir / "openssl.out", 30s) ||
      !fs::exists(cert)) {
    return "openssl could not make the API certificate: " + readText(dir / "openssl.out");
  }
  std::error_code ec;
  fs::create_directories(fs::path(trustedCertificateFile()).parent_path(), ec);
  fs::copy_file(cert, trustedCertificateFile(), fs::copy_options::overwrite_existing, ec);
  if (ec) return "cannot place the trusted certificate: " + ec.message();
  _caWritten = true;

  // The demo account: several connections, one of them with the server's password.
  auto connection = [this](const std::string& method, const std::string& password) {
    return json{{"ip", "127.0.0.1"}, {"port", _ssPort}, {"method", method}, {"password", password}};
  };
  // Only the second connection fits the running server in both cipher and password; the other two
  // point to the same port but cannot carry traffic, so a client has to choose the right one.
  const json accounts = {
      {kDemoEmail,
       {{"email", kDemoEmail},
        {"status", "active"},
        {"connections",
         {connection("chacha20-ietf-poly1305", randomText(16)), connection(kCipher, _password),
          connection("aes-256-cfb", randomText(16))}}}}};
  if (!writePrivate(dir / "accounts.json", accounts.dump())) return "cannot write accounts.json";
  _httpPid =
      startProcess(TESSARIL_WORLD_HTTP_PROGRAM,
                   {"--api-port", std::to_string(apiPort), "--cert", cert.string(), "--key",
                    key.string(), "--accounts", (dir / "accounts.json").string(), "--target-port",
                    std::to_string(_targetPort), "--target-body", kTargetPage},
                   currentEnvironment(), dir / "world-http.out", error);
  if (_httpPid < 0) return "world-http: " + error;

  // The proxy core is the product's own; `sc` shows the console service as installed and running.
  json script = _sim.script();
  script["quorlink"]["shadowsocks"] = true;
  script["quorlink"]["program"] = TESSARIL_QUORLINK_PROGRAM;
  // setScript replaces everything, so the copy is taken, changed and written back before addRule
  // adds to it. Writing this copy back after the rules would lose them.
  _sim.setScript(script);
  _sim.addRule("sc", {"query", "Tessaril"}, 0,
               "\r\nSERVICE_NAME: Tessaril \r\n        TYPE               : 10  WIN32_OWN_PROCESS  "
               "\r\n        STATE              : 4  RUNNING \r\n");
  _sim.addRule("sc", {"start", "Tessaril"}, 0);

  const auto httpReadyBy = std::chrono::steady_clock::now() + 10s;
  // The port alone would not do: another program on the fixed API port would accept connections
  // too. The line in this server's own output shows that it is the one listening.
  while (readText(dir / "world-http.out").find("world-http: listening") == std::string::npos) {
    if (childEnded(_httpPid) || std::chrono::steady_clock::now() > httpReadyBy) {
      if (childEnded(_httpPid)) _httpPid = -1;
      return "the API and target server did not start: " + readText(dir / "world-http.out");
    }
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& [port, what] : {std::pair{_ssPort, "ss-server"}, std::pair{apiPort, "the API"},
                                   std::pair{_targetPort, "the target"}}) {
    if (!waitForPort(port, 10s)) {
      return std::string(what) + " does not listen on " + std::to_string(port) + ": " +
             readText(dir / "ss-server.out") + readText(dir / "world-http.out");
    }
  }
  return {};
}

std::string ShadowsocksWorld::fetchThroughSocks(int socksPort, int targetPort, int timeoutMs) {
  Socket s;
  // Set before connecting, because on Linux the send limit also bounds connect.
  s.setTimeout(timeoutMs);
  if (!s.connect(socksPort)) return "error: SOCKS port " + std::to_string(socksPort) + " refused";
  std::string reply;
  // No authentication; then CONNECT to 127.0.0.1:targetPort.
  if (!s.sendAll(std::string("\x05\x01\x00", 3)) || !s.receiveExactly(2, reply) ||
      reply != std::string("\x05\x00", 2)) {
    return "error: SOCKS greeting refused";
  }
  // The explicit length is needed, as the first zero byte would otherwise end the text.
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  // The port goes high byte first: 8080 is 0x1F90, sent as 0x1F and 0x90.
  request += static_cast<char>((targetPort >> 8) & 0xff);
  request += static_cast<char>(targetPort & 0xff);
  if (!s.sendAll(request) || !s.receiveExactly(10, reply) || reply[1] != 0) {
    return "error: SOCKS connect refused";
  }
  // Connection: close asks the target to end the stream, which is what lets receiveAll return
  // before the time-out.
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(targetPort) +
                          "\r\nConnection: close\r\n\r\n";
  if (!s.sendAll(get)) return "error: request not sent";
  const auto answer = s.receiveAll();
  const auto body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200") || body == std::string::npos) {
    return "error: unexpected answer: " + answer.substr(0, 80);
  }
  return answer.substr(body + 4);
}

}  // namespace tessaril::sim
