#pragma once

// The real parts the core's tests run against: Debian's ss-server (shadowsocks-libev) as the peer
// we did not write, the built core started as the service starts it, a target behind the server
// (downloads, uploads, an HTTP page, UDP echo) and a blocking SOCKS5 / HTTP client. Linux only;
// everything stays on 127.0.0.1 and ends with its object.

#include <gcrypt.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/process.h"

namespace tessaril::proxy::test {

platform::ProcessSpec program(const std::string& name, std::vector<std::string> args);
// A loopback port free at this moment.
int freePort();
// Waits until 127.0.0.1:`port` accepts; false after `timeout`.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
std::string hex(std::span<const std::uint8_t> data);
std::string sha256(std::string_view data);
// `size` bytes that differ per `seed`.
std::string pattern(std::size_t size, unsigned seed);
// Writes `text` readable by its owner only.
void writePrivate(const std::filesystem::path& file, const std::string& text);

// ss-server on 127.0.0.1 with TCP and UDP, its settings in an owner-only JSON file.
class SsServer {
 public:
  SsServer(const std::filesystem::path& dir, const std::string& cipher,
           const std::string& password);
  ~SsServer();
  int port() const { return serverPort; }
  bool ready() const { return process.has_value(); }
  void stop();

 private:
  int serverPort;
  std::optional<platform::Process> process;
};

// The built quorlink, given "-f" and the file the service's writer makes of `config` (the
// request's "config" object).
class Core {
 public:
  Core(const std::filesystem::path& dir, const nlohmann::json& config);
  ~Core();
  int port() const { return socksPort; }
  bool ready() const { return started; }
  bool running();
  int pid() const { return process ? process->pid() : -1; }

 private:
  int socksPort;
  std::optional<platform::Process> process;
  bool started = false;
};

// The target behind the server on 127.0.0.1: over TCP, a first line "GET <n>" gets n bytes of
// pattern(n, n) and the end; "PUT <n>" reads n bytes and answers the hex SHA-256 and a line feed;
// "ZERO <n>" gets n zero bytes and "SINK <n>" reads n bytes and answers "ok" and a line feed (the
// benchmarks' cheap ends); "HOLD" keeps the connection open; an HTTP request gets "HTTP/1.1 200 OK"
// with the body "page <request line>". Over UDP it echoes each datagram.
class Target {
 public:
  Target();
  ~Target();
  int port() const { return targetPort; }

 private:
  void serveTcp();
  void serveUdp();
  int targetPort;
  int tcpFd = -1;
  int udpFd = -1;
  std::atomic<bool> stopping{false};
  std::thread tcpThread;
  std::thread udpThread;
};

// A blocking client connection with time-outs.
class Client {
 public:
  explicit Client(int port, int timeoutMs = 10000);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd >= 0; }
  bool send(std::string_view data);
  // Exactly `size` bytes, or fewer when the connection ends or times out.
  std::string receive(std::size_t size);
  // Everything until the end of the connection (or the time-out).
  std::string receiveAll();
  // True when the peer closed (an end or a reset) within the time-out.
  bool closedByPeer();
  void shutdownSend();
  // SOCKS5: greeting, then CONNECT to 127.0.0.1:`port`; the reply code (0 success), -1 when none.
  int socksConnect(int port);
  int socksConnectName(const std::string& host, int port);
  // SOCKS5: greeting, then CONNECT to `address` (its type and bytes) at `port`.
  int socksRequest(const std::string& address, int port);
  int fd = -1;
};

// A SOCKS5 UDP association through the core: sends `data` to 127.0.0.1:`port` and returns the
// answer's data (empty on time-out).
std::string udpRoundTrip(int socksPort, int targetPort, const std::string& data);

}  // namespace tessaril::proxy::test
