// Control server figures against a bare Asio line-echo server measured in the same run.
// Everything stays on 127.0.0.1. Prints a table with the goals; asserts nothing.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "echo_server.h"
#include "log.h"
#include "server.h"
#include "vpn.h"

namespace tessaril::bench {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kPing = "{\"type\":\"ping\",\"id\":\"1\"}\n";

// The control server serves this many clients at once and closes every connection beyond.
constexpr int kServedLimit = 64;
// No read in this program waits longer: a server that neither answers nor closes is an error.
constexpr int kReadTimeoutSeconds = 30;

// A server under measurement: where to connect and how to push one line to all its clients.
struct Target {
  asio::ip::tcp::endpoint endpoint;
  std::function<void()> broadcast;
};

// Every connection of this one process counts as a user of its own, so that the figures are those
// of up to 64 clients (one user may hold 8); the system's tables are not asked.
class EveryConnectionItsOwnUser : public platform::PeerIdentity {
 public:
  Result<platform::Peer> identify(const asio::ip::tcp::endpoint&,
                                  const asio::ip::tcp::endpoint&) override {
    platform::Peer peer;
    peer.user = std::to_string(++count);
    return peer;
  }

 private:
  std::atomic<int> count = 0;
};

// Runs `body` with the baseline or the control server started fresh in this process.
template <class Body>
auto withTarget(bool control, Body body) {
  if (!control) {
    EchoServer echo;
    return body(Target{
        echo.endpoint(),
        [&] { echo.broadcast("{\"type\":\"stateChanged\",\"vpn_state\":\"connected\"}\n"); }});
  }
  ClientManager clients;
  VpnManager vpn(".", clients);
  Server server(vpn, clients, {asio::ip::address_v4::loopback(), 0},
                std::make_shared<EveryConnectionItsOwnUser>());
  if (!server.Start()) throw std::runtime_error("control server did not start");
  return body(Target{server.localEndpoint(), [&] { clients.Broadcast({kConnected, 0, ""}); }});
}

// A blocking loopback client.
class Conn {
 public:
  explicit Conn(const asio::ip::tcp::endpoint& endpoint) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{kReadTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
  }
  Conn(Conn&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }

  void write(const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      auto n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads until `count` more line feeds have arrived; more than that means the figures are off.
  void readLines(std::ptrdiff_t count) {
    char buffer[65536];
    while (count > 0) {
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) throw std::runtime_error("the server closed a connection it should serve");
      if (n < 0) throw std::runtime_error(readError());
      count -= std::count(buffer, buffer + n, '\n');
    }
    if (count < 0) throw std::runtime_error("more lines than expected");
  }

  // Waits until the server has closed the connection, without sending anything.
  void readEnd() {
    char buffer[256];
    for (;;) {
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return;
      if (n < 0) throw std::runtime_error(readError());
      throw std::runtime_error("the server sent a line on a connection beyond its limit");
    }
  }

 private:
  static std::string readError() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return "no answer and no close within " + std::to_string(kReadTimeoutSeconds) + " s";
    }
    return std::string("read: ") + std::strerror(errno);
  }

  int fd;
};

std::vector<Conn> connectIdle(const Target& target, int count) {
  std::vector<Conn> conns;
  for (int i = 0; i < count; ++i) {
    conns.emplace_back(target.endpoint);
    // Answered only once the server's reader runs (and holds its buffer).
    conns.back().write(kPing);
    conns.back().readLines(1);
  }
  return conns;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Round-trip times of `count` pings, one at a time, in microseconds.
void pingRoundTrips(Conn& conn, int count, std::vector<double>& samples) {
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    conn.write(kPing);
    conn.readLines(1);
    samples.push_back(micros(Clock::now() - start));
  }
}

// Requests per second with each of `conns` keeping a batch of 100 pings in flight.
double pipelinedThroughput(const std::vector<Conn*>& conns, int pingsPerConnection) {
  constexpr int kBatch = 100;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += kPing;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  std::vector<std::string> errors(conns.size());
  for (std::size_t i = 0; i < conns.size(); ++i) {
    threads.emplace_back([conn = conns[i], &batch, &error = errors[i], pingsPerConnection] {
      try {
        for (int sent = 0; sent < pingsPerConnection; sent += kBatch) {
          conn->write(batch);
          conn->readLines(kBatch);
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& error : errors) {
    if (!error.empty()) throw std::runtime_error(error);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(conns.size()) * pingsPerConnection / seconds;
}

// Microseconds from the broadcast call until the last of `conns` has read the line.
double broadcastOnce(const Target& target, std::vector<Conn>& conns) {
  auto start = Clock::now();
  target.broadcast();
  for (auto& conn : conns) conn.readLines(1);
  return micros(Clock::now() - start);
}

// With the server holding `kServedLimit` clients: microseconds until `beyond` new connections
// have each been dealt with: closed by the control server, answered by the echo server (which
// has no limit, so serving a new client is its part). The served clients are checked afterwards.
double beyondTheLimit(bool control, int beyond) {
  return withTarget(control, [&](const Target& target) {
    auto served = connectIdle(target, kServedLimit);
    auto start = Clock::now();
    std::vector<Conn> extra;
    for (int i = 0; i < beyond; ++i) extra.emplace_back(target.endpoint);
    for (auto& conn : extra) {
      if (control) {
        conn.readEnd();
      } else {
        conn.write(kPing);
        conn.readLines(1);
      }
    }
    const double elapsed = micros(Clock::now() - start);
    for (auto& conn : served) {
      conn.write(kPing);
      conn.readLines(1);
    }
    return elapsed;
  });
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Resident bytes per idle connected client, measured in a fresh child process so that memory
// freed by earlier measurements cannot hide the cost.
double residentPerIdleClient(bool control, int count) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::close(pipeFds[0]);
    try {
      double perClient = withTarget(control, [count](const Target& target) {
        long before = residentBytes();
        auto conns = connectIdle(target, count);
        return static_cast<double>(residentBytes() - before) / count;
      });
      (void)!::write(pipeFds[1], &perClient, sizeof perClient);
      ::_exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "control_bench: memory child: %s\n", e.what());
      ::_exit(1);
    }
  }
  // The parent keeps no write end: when the child ends without an answer, read sees the end.
  ::close(pipeFds[1]);
  double perClient = 0;
  const auto n = ::read(pipeFds[0], &perClient, sizeof perClient);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (n != static_cast<ssize_t>(sizeof perClient)) {
    throw std::runtime_error("the child measuring memory per idle client ended without a figure (" +
                             (WIFSIGNALED(status)
                                  ? "signal " + std::to_string(WTERMSIG(status))
                                  : "exit code " + std::to_string(WEXITSTATUS(status))) +
                             ")");
  }
  return perClient;
}

void row(const std::string& name, double baseline, double control, const char* unit,
         const char* goal = "") {
  std::printf("%-44s %12.1f %12.1f  %-6s %6.2f  %s\n", name.c_str(), baseline, control, unit,
              control / baseline, goal);
}

struct Settings {
  int pingsPerRound, rounds, pipelinedPings, manyConnections, pingsPerConnection;
  int idleClients, memoryClients, beyond, limitRounds;
};

int run(const Settings& s) {
  double memory[2]{}, median[2]{}, p99[2]{}, one[2]{}, many[2]{}, broadcast[2]{}, limit[2]{};
  for (bool control : {false, true})
    memory[control] = residentPerIdleClient(control, s.memoryClients);

  // Both servers run side by side and the rounds alternate between them, so a busy moment of the
  // machine falls on both alike; each figure is the median (or 99th percentile) of all rounds.
  // Each server holds one pinging client and the idle ones, under its limit; the pipelined pings
  // go over the pinging client and over some of the idle ones, so no round opens a connection.
  withTarget(false, [&](const Target& echo) {
    return withTarget(true, [&](const Target& control) {
      const Target* targets[2] = {&echo, &control};
      std::vector<Conn> pingers, idle[2];
      std::vector<double> warmUp;
      for (int t : {0, 1}) {
        pingers.emplace_back(targets[t]->endpoint);
        pingRoundTrips(pingers[t], s.pingsPerRound / 2, warmUp);
        idle[t] = connectIdle(*targets[t], s.idleClients);
      }
      std::vector<double> trips[2], oneRounds[2], manyRounds[2], broadcasts[2];
      for (int round = 0; round < s.rounds; ++round) {
        for (int t : {0, 1}) {
          pingRoundTrips(pingers[t], s.pingsPerRound, trips[t]);
          oneRounds[t].push_back(pipelinedThroughput({&pingers[t]}, s.pipelinedPings));
          std::vector<Conn*> several;
          for (int i = 0; i < s.manyConnections; ++i) several.push_back(&idle[t][i]);
          manyRounds[t].push_back(pipelinedThroughput(several, s.pingsPerConnection));
          for (int i = 0; i < 3; ++i) {
            broadcasts[t].push_back(broadcastOnce(*targets[t], idle[t]));
            pingers[t].readLines(1);  // the pinging client gets the event too
          }
        }
      }
      for (int t : {0, 1}) {
        median[t] = percentile(trips[t], 0.5);
        p99[t] = percentile(trips[t], 0.99);
        one[t] = percentile(oneRounds[t], 0.5);
        many[t] = percentile(manyRounds[t], 0.5);
        broadcast[t] = percentile(broadcasts[t], 0.5);
      }
      return 0;
    });
  });

  std::vector<double> limitRounds[2];
  for (int round = 0; round < s.limitRounds; ++round) {
    for (bool control : {false, true})
      limitRounds[control].push_back(beyondTheLimit(control, s.beyond));
  }
  for (int t : {0, 1}) limit[t] = percentile(limitRounds[t], 0.5);

  const int broadcastClients = s.idleClients + 1;
  std::printf("%-44s %12s %12s  %-6s %6s\n", "figure", "echo", "control", "unit", "ratio");
  const double pingRatio = median[1] / median[0], broadcastRatio = broadcast[1] / broadcast[0];
  row("ping round trip, median", median[0], median[1], "us",
      pingRatio <= 1.2 ? "goal <= 1.20: holds" : "goal <= 1.20: MISSED");
  row("ping round trip, p99", p99[0], p99[1], "us");
  row("pipelined pings, 1 connection", one[0], one[1], "req/s");
  row("pipelined pings, " + std::to_string(s.manyConnections) + " connections", many[0], many[1],
      "req/s");
  row("broadcast to " + std::to_string(broadcastClients) + " clients, last read", broadcast[0],
      broadcast[1], "us", broadcastRatio <= 1.2 ? "goal <= 1.20: holds" : "goal <= 1.20: MISSED");
  row("resident memory per idle client (" + std::to_string(s.memoryClients) + ")", memory[0] / 1024,
      memory[1] / 1024, "KiB");
  row(std::to_string(s.beyond) + " connections beyond " + std::to_string(kServedLimit) + " served",
      limit[0], limit[1], "us");
  std::printf(
      "(%d rounds; %d clients per server during the rounds, under the limit of %d; beyond the "
      "limit: echo answers each new client, control closes it; the %d served still answer)\n",
      s.rounds, broadcastClients, kServedLimit, kServedLimit);
  return 0;
}

}  // namespace
}  // namespace tessaril::bench

int main(int argc, char** argv) {
  using namespace tessaril::bench;
  const bool quick = quickMode(argc, argv);
  // Several hundred sockets: lift the soft limit on open files as far as allowed.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  // The service's log lines go to a file of this run, as the service writes them.
  char dir[] = "/tmp/control_bench.XXXXXX";
  if (!::mkdtemp(dir)) {
    std::perror("control_bench: mkdtemp");
    return 1;
  }
  const std::filesystem::path logDir = dir;
  tessaril::openLogFile(logDir / "service.log");

  // Idle clients: the most the service serves beside the pinging client, one under its limit.
  const Settings settings = quick ? Settings{.pingsPerRound = 100,
                                             .rounds = 1,
                                             .pipelinedPings = 1'000,
                                             .manyConnections = 2,
                                             .pingsPerConnection = 200,
                                             .idleClients = 8,
                                             .memoryClients = 8,
                                             .beyond = 100,
                                             .limitRounds = 1}
                                  : Settings{.pingsPerRound = 2'000,
                                             .rounds = 10,
                                             .pipelinedPings = 50'000,
                                             .manyConnections = 8,
                                             .pingsPerConnection = 5'000,
                                             .idleClients = kServedLimit - 2,
                                             .memoryClients = kServedLimit - 1,
                                             .beyond = 100,
                                             .limitRounds = 5};
  int result = 1;
  try {
    result = run(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "control_bench: %s\n", e.what());
  }
  tessaril::closeLogFile();
  std::error_code ignored;
  std::filesystem::remove_all(logDir, ignored);
  return result;
}
