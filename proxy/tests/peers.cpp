/*
 * Plays the parts around the proxy core in a test: it runs ss-server and the core as child
 * processes, answers as the destination and speaks as the client. A request goes from Client
 * through the core and ss-server to Target, whose answer is chosen by the first line it reads, and
 * comes back the same way. Both child processes get a configuration file first and count as
 * started once their port accepts a connection. Target serves from its own threads until its
 * destructor sets the stopping flag and joins them. Client sockets and target connections have
 * time-outs, so a silent peer ends a wait instead of blocking the test.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "core_config.h"

namespace tessaril::proxy::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Port 0 asks the kernel to choose a free port when the address is bound.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void setTimeout(int fd, int ms) {
  // timeval wants seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. When the time is
  // up, recv and send fail with EAGAIN.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error, where SIGPIPE would end the whole test program.
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string receiveExactly(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::recv(fd, out.data() + done, size - done, 0);
    // A close, an error or a time-out ends the loop early, and the caller gets the shorter string
    // with what had arrived.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

std::string readLine(int fd) {
  // Reads byte by byte so that nothing after the newline is taken: the data of a PUT follows in
  // the same stream. The newline is dropped, a '\r' before it is kept.
  std::string line;
  char c;
  while (line.size() < 4096 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

void serveTarget(int fd) {
  setTimeout(fd, 30000);
  const std::string line = readLine(fd);
  // "GET 1000" asks for raw bytes, but an HTTP request line starts with GET too, so lines with
  // "HTTP/" are left for the last branch.
  if (line.starts_with("GET ") && !line.contains("HTTP/")) {
    const auto size = std::stoul(line.substr(4));
    sendAll(fd, pattern(size, static_cast<unsigned>(size)));
  } else if (line.starts_with("PUT ")) {
    const auto data = receiveExactly(fd, std::stoul(line.substr(4)));
    sendAll(fd, sha256(data) + "\n");
  } else if (line.starts_with("ZERO ")) {
    static const std::string zeros(64 * 1024, '\0');
    // Sent in pieces of up to 64 KiB from one shared block, so the size is not bound by memory:
    // 100000 bytes go out as 65536 and 34464.
    for (auto left = std::stoull(line.substr(5)); left > 0;) {
      const auto take = std::min<std::size_t>(left, zeros.size());
      if (!sendAll(fd, {zeros.data(), take})) break;
      left -= take;
    }
  } else if (line.starts_with("SINK ")) {
    char buffer[64 * 1024];
    auto left = std::stoull(line.substr(5));
    for (ssize_t n;
         left > 0 && (n = ::recv(fd, buffer, std::min<std::size_t>(left, sizeof buffer), 0)) > 0;) {
      left -= static_cast<std::size_t>(n);
    }
    sendAll(fd, "ok\n");
  } else if (line.starts_with("HOLD")) {
    char c;
    // Sends nothing and drops what it reads until the client closes or 30 seconds pass without
    // data.
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  } else if (line.contains("HTTP/1.")) {
    std::string head;
    while (true) {
      const auto next = readLine(fd);
      // An HTTP blank line arrives as "\r". An empty string also comes from a closed or silent
      // connection, so the loop ends then as well.
      if (next.empty() || next == "\r") break;
      head += next + "\n";
    }
    std::string requestLine = line;
    if (requestLine.ends_with('\r')) requestLine.pop_back();
    // The body repeats the request as received, which lets a test see what the proxy changed in
    // it.
    const std::string body = "page " + requestLine + "\n" + head;
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
  }
  ::close(fd);
}

}  // namespace

platform::ProcessSpec program(const std::string& name, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = name;
  spec.args = std::move(args);
  return spec;
}

// Binds to port 0, reads back the port the kernel chose and closes the socket, so that the program
// under test can bind that port itself.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each probe is a real connection that is closed again without sending a byte, so the program
    // waited for has to cope with that. The pause below keeps refused probes from spinning.
    Client probe(port, 1000);
    if (probe.connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string hex(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : data) {
    // The high four bits come first: 0xa5 gives "a5". The bytes are unsigned, so both indexes stay
    // within 0 to 15.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256(std::string_view data) {
  std::uint8_t digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, data.data(), data.size());
  return hex(digest);
}

// The same size and seed always give the same bytes, so sender and checker can each make the data
// without exchanging it.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is used because the low bits of such a generator repeat after very few steps.
    c = static_cast<char>(state >> 56);
  }
  return out;
}

void writePrivate(const fs::path& file, const std::string& text) {
  // The file holds a password, so only its owner may read it. The mode counts only when the file
  // is created; an existing one is emptied and keeps its mode.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

SsServer::SsServer(const fs::path& dir, const std::string& cipher, const std::string& password)
    : serverPort(freePort()) {
  const nlohmann::json settings = {{"server", "127.0.0.1"}, {"server_port", serverPort},
                                   {"password", password},  {"method", cipher},
                                   {"timeout", 30},         {"mode", "tcp_and_udp"}};
  // The port in the name keeps the files of several servers in one directory apart.
  const auto file = dir / ("ss-server-" + std::to_string(serverPort) + ".json");
  writePrivate(file, settings.dump());
  auto started = platform::Process::start(program("ss-server", {"-c", file.string()}));
  // process is set only when the port has answered, so a server that did not come up leaves it
  // empty.
  if (started && waitForPort(serverPort)) process = std::move(*started);
}

SsServer::~SsServer() {
  stop();
}

void SsServer::stop() {
  if (process) (void)process->terminate();
  // Clearing process lets stop be called twice, as happens when a test stops the server and the
  // destructor follows.
  process.reset();
}

Core::Core(const fs::path& dir, const nlohmann::json& config) {
  socksPort = config.value("socks_port", 0);
  const auto file = dir / ("ss-config-" + std::to_string(socksPort) + ".yaml");
  writePrivate(file, ssConfigYaml(config));
  auto launched = platform::Process::start(program(QUORLINK_PROGRAM, {"-f", file.string()}));
  if (!launched) return;
  process = std::move(*launched);
  // process is kept even if the port never answers, so that the destructor still ends the program.
  started = waitForPort(socksPort);
}

Core::~Core() {
  if (process) (void)process->terminate();
}

bool Core::running() {
  return process && process->running();
}

Target::Target() {
  tcpFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(tcpFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(0);
  ::bind(tcpFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(tcpFd, reinterpret_cast<sockaddr*>(&a), &len);
  targetPort = ntohs(a.sin_port);
  ::listen(tcpFd, 512);
  // a now holds the port chosen for TCP, so the UDP socket gets the same number and one port
  // serves both.
  udpFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::bind(udpFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The threads start last because they use both sockets at once.
  tcpThread = std::thread([this] { serveTcp(); });
  udpThread = std::thread([this] { serveUdp(); });
}

Target::~Target() {
  // Set before the shutdowns, so that a loop woken by them sees the flag and ends. The sockets are
  // closed only after the joins, when no thread uses them any more.
  stopping = true;
  ::shutdown(tcpFd, SHUT_RDWR);
  ::shutdown(udpFd, SHUT_RDWR);
  tcpThread.join();
  udpThread.join();
  ::close(tcpFd);
  ::close(udpFd);
}

void Target::serveTcp() {
  std::vector<std::thread> connections;
  while (!stopping) {
    pollfd p{tcpFd, POLLIN, 0};
    // The wait is limited to 100 ms so that the flag is looked at again even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(tcpFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections.emplace_back(serveTarget, fd);
  }
  // Waits for each connection to finish, so one held open by a client delays the end of the
  // target.
  for (auto& t : connections) t.join();
}

void Target::serveUdp() {
  char buffer[65536];
  while (!stopping) {
    pollfd p{udpFd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n =
        ::recvfrom(udpFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The datagram goes back unchanged to its sender; an empty one gets no answer.
    if (n > 0) {
      ::sendto(udpFd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    }
  }
}

Client::Client(int port, int timeoutMs) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because on Linux the send time-out limits connect as well.
  setTimeout(fd, timeoutMs);
  const auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // With -1 the later calls fail plainly: send returns false and the receive calls return an
    // empty string.
    fd = -1;
  }
}

Client::~Client() {
  if (fd >= 0) ::close(fd);
}

bool Client::send(std::string_view data) {
  return sendAll(fd, data);
}

std::string Client::receive(std::size_t size) {
  return receiveExactly(fd, size);
}

std::string Client::receiveAll() {
  std::string out;
  char buffer[65536];
  // Ends on a close, an error or a time-out alike, so callers have to compare the data to know
  // that it is complete.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool Client::closedByPeer() {
  char c;
  const auto n = ::recv(fd, &c, 1, 0);
  // A reset counts as closed, but a time-out does not. If data arrives, the answer is false and
  // one byte of it is lost.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Ends only the sending direction: the peer sees the end of the data and can still answer.
void Client::shutdownSend() {
  ::shutdown(fd, SHUT_WR);
}

int Client::socksConnect(int port) {
  return socksRequest(std::string("\x01\x7f\x00\x00\x01", 5), port);
}

int Client::socksConnectName(const std::string& host, int port) {
  // The length goes into a single byte, so the host may have at most 255 bytes.
  return socksRequest(std::string(1, '\x03') + static_cast<char>(host.size()) + host, port);
}

int Client::socksRequest(const std::string& address, int port) {
  std::string request("\x05\x01\x00", 3);
  request += address;
  // The port goes high byte first: 8080 is sent as 0x1f, 0x90.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  if (!send(std::string("\x05\x01\x00", 3)) || receive(2) != std::string("\x05\x00", 2) ||
      !send(request)) {
    return -1;
  }
  // A reply with an IPv4 address has 10 bytes. Its second byte is the result, 0 for success, while
  // -1 means that the exchange broke off before a full reply came.
  const auto reply = receive(10);
  return reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : -1;
}

std::string udpRoundTrip(int socksPort, int targetPort, const std::string& data) {
  // This connection stays open to the end of the function, because a SOCKS5 UDP association ends
  // with the TCP connection that asked for it.
  Client control(socksPort);
  if (!control.send(std::string("\x05\x01\x00", 3)) || control.receive(2).size() != 2 ||
      !control.send(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10))) {
    return {};
  }
  const auto reply = control.receive(10);
  if (reply.size() != 10 || reply[1] != 0) return {};
  // The casts matter where char is signed: a byte such as 0x90 would otherwise turn negative and
  // spoil the port.
  const int relayPort =
      (static_cast<unsigned char>(reply[8]) << 8) | static_cast<unsigned char>(reply[9]);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setTimeout(fd, 2000);
  const auto relay = loopback(relayPort);
  // Two reserved bytes, fragment 0, address type 1 and 127.0.0.1. With the two port bytes the
  // header has 10 bytes.
  std::string datagram("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  datagram += static_cast<char>(targetPort >> 8);
  datagram += static_cast<char>(targetPort & 0xFF);
  datagram += data;
  std::string answer;
  // UDP may drop a datagram on the way (the server starts its relay lazily): a few tries.
  for (int attempt = 0; attempt < 5 && answer.empty(); ++attempt) {
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay),
             sizeof relay);
    char buffer[65536];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    // The answer carries a header of the same 10 bytes, which is cut off. Each try waits up to 2
    // seconds, and if none succeeds the result is empty.
    if (n > 10) answer.assign(buffer + 10, static_cast<std::size_t>(n) - 10);
  }
  ::close(fd);
  return answer;
}

}  // namespace tessaril::proxy::test
