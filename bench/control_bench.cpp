// Control server figures against a bare Asio line-echo server measured in the same run.
// Everything stays on 127.0.0.1. Prints a table; asserts nothing.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "echo_server.h"
#include "server.h"
#include "vpn.h"

namespace tessaril::bench {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kPing = "{\"type\":\"ping\",\"id\":\"1\"}\n";

// A server under measurement: where to connect and how to push one line to all its clients.
struct Target {
  asio::ip::tcp::endpoint endpoint;
  std::function<void()> broadcast;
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
  Server server(vpn, clients, {asio::ip::address_v4::loopback(), 0});
  if (!server.Start()) throw std::runtime_error("control server did not start");
  return body(Target{server.localEndpoint(), [&] { clients.Broadcast({kConnected, 0, ""}); }});
}

// A blocking loopback client.
class Conn {
 public:
  explicit Conn(const asio::ip::tcp::endpoint& endpoint) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  Conn(Conn&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }

  void write(const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      auto n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads until `count` more line feeds have arrived; more than that means the figures are off.
  void readLines(std::ptrdiff_t count) {
    char buffer[65536];
    while (count > 0) {
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("connection ended");
      count -= std::count(buffer, buffer + n, '\n');
    }
    if (count < 0) throw std::runtime_error("more lines than expected");
  }

 private:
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

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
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

// Requests per second with `connections` clients each keeping a batch of 100 pings in flight.
double pipelinedThroughput(const Target& target, int connections, int pingsPerConnection) {
  constexpr int kBatch = 100;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += kPing;
  std::vector<Conn> conns;
  for (int i = 0; i < connections; ++i) conns.emplace_back(target.endpoint);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& conn : conns) {
    threads.emplace_back([&conn, &batch, pingsPerConnection] {
      for (int sent = 0; sent < pingsPerConnection; sent += kBatch) {
        conn.write(batch);
        conn.readLines(kBatch);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return connections * pingsPerConnection / seconds;
}

// Microseconds from the broadcast call until the last of `conns` has read the line.
double broadcastOnce(const Target& target, std::vector<Conn>& conns) {
  auto start = Clock::now();
  target.broadcast();
  for (auto& conn : conns) conn.readLines(1);
  return micros(Clock::now() - start);
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Resident bytes per idle connected client, measured in a fresh child process so that memory
// freed by earlier measurements cannot hide the cost.
double residentPerIdleClient(bool control) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child == 0) {
    double perClient = withTarget(control, [](const Target& target) {
      long before = residentBytes();
      auto conns = connectIdle(target, 1000);
      return static_cast<double>(residentBytes() - before) / 1000;
    });
    (void)!::write(pipeFds[1], &perClient, sizeof perClient);
    ::_exit(0);
  }
  double perClient = 0;
  (void)!::read(pipeFds[0], &perClient, sizeof perClient);
  ::waitpid(child, nullptr, 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  return perClient;
}

void row(const char* name, double baseline, double control, const char* unit) {
  std::printf("%-44s %12.1f %12.1f  %-8s %6.2f\n", name, baseline, control, unit,
              control / baseline);
}

}  // namespace
}  // namespace tessaril::bench

int main() {
  using namespace tessaril::bench;
  // Two thousand sockets and more: lift the soft limit on open files as far as allowed.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // The service's log lines would swamp the table.
  std::freopen("/dev/null", "w", stderr);

  double memory[2]{}, median[2]{}, p99[2]{}, one[2]{}, many[2]{}, broadcast[2]{};
  for (bool control : {false, true}) memory[control] = residentPerIdleClient(control);

  // Both servers run side by side and the rounds alternate between them, so a busy moment of the
  // machine falls on both alike; each figure is the median (or 99th percentile) of all rounds.
  withTarget(false, [&](const Target& echo) {
    return withTarget(true, [&](const Target& control) {
      const Target* targets[2] = {&echo, &control};
      std::vector<Conn> pingers, thousands[2];
      std::vector<double> warmUp;
      for (int t : {0, 1}) {
        pingers.emplace_back(targets[t]->endpoint);
        pingRoundTrips(pingers[t], 1000, warmUp);
        thousands[t] = connectIdle(*targets[t], 1000);
      }
      std::vector<double> trips[2], oneRounds[2], manyRounds[2], broadcasts[2];
      for (int round = 0; round < 10; ++round) {
        for (int t : {0, 1}) {
          pingRoundTrips(pingers[t], 2000, trips[t]);
          oneRounds[t].push_back(pipelinedThroughput(*targets[t], 1, 50'000));
          manyRounds[t].push_back(pipelinedThroughput(*targets[t], 64, 1'000));
          for (int i = 0; i < 3; ++i) {
            broadcasts[t].push_back(broadcastOnce(*targets[t], thousands[t]));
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

  std::printf("%-44s %12s %12s  %-8s %6s\n", "figure", "echo", "control", "unit", "ratio");
  row("ping round trip, median", median[0], median[1], "us");
  row("ping round trip, p99", p99[0], p99[1], "us");
  row("pipelined pings, 1 connection", one[0], one[1], "req/s");
  row("pipelined pings, 64 connections", many[0], many[1], "req/s");
  row("broadcast to 1,000 clients, last read", broadcast[0], broadcast[1], "us");
  row("resident memory per idle client", memory[0] / 1024, memory[1] / 1024, "KiB");
  return 0;
}
