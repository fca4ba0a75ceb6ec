// Soak: hundreds of connect/disconnect cycles through the control server in the simulated world,
// each among hostile clients (garbage, a 2 MiB line, resets, a client that never reads, a burst
// of 50 connections). Prints the process's descriptors, threads and resident memory at the
// start, after a warm-up of 10 cycles, at half time and at the end, each as a ratio to the
// warmed-up figure: flat figures read 1.00. This process plays the service; the product's pauses
// (1 s after ending stray children, the retry pauses of the port and adapter waits) are cut to
// a few milliseconds so the run takes a minute or two. Every client stays on 127.0.0.1.
#include <algorithm>
#include <asio/connect.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "log.h"
#include "server.h"
#include "vpn.h"
#include "world.h"

namespace {

using asio::ip::tcp;

struct Sample {
  long descriptors = 0;
  long threads = 0;
  long residentKiB = 0;
};

Sample sample() {
  Sample s;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++s.descriptors;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) s.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) s.residentKiB = std::stol(line.substr(6));
  }
  return s;
}

// One round of hostile clients; all of them are gone when it returns.
void hostileRound(const tcp::endpoint& server, std::mt19937& random) {
  asio::io_context io;
  asio::error_code ec;
  std::vector<tcp::socket> held;
  auto open = [&] {
    tcp::socket s(io);
    s.connect(server, ec);
    return s;
  };
  auto send = [&](tcp::socket& s, const std::string& bytes) {
    asio::write(s, asio::buffer(bytes), ec);
  };

  std::string garbage(8192, '\0');
  for (auto& byte : garbage) byte = static_cast<char>(random());
  held.push_back(open());
  send(held.back(), garbage + "\n{\"type\":\"status\"}\n");

  held.push_back(open());  // dropped by the server once its buffer is full
  send(held.back(), std::string(2 << 20, 'x') + "\n");

  for (int i = 0; i < 5; ++i) {
    auto s = open();
    send(s, "{\"type\":\"connect\",\"id\":\"reset");
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
  }

  // Asks for many answers and reads none of them.
  held.push_back(open());
  std::string pings;
  for (int i = 0; i < 5000; ++i) pings += "{\"type\":\"status\",\"id\":\"never read\"}\n";
  send(held.back(), pings);

  for (int i = 0; i < 50; ++i) held.push_back(open());
  for (auto& s : held) {
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaril;
  // soak_bench [--quick | CYCLES]
  const bool quick = bench::quickMode(argc, argv);
  const int warmUp = quick ? 2 : 10;
  const int cycles =
      quick ? 2 * warmUp : (argc > 1 ? std::max(4 * warmUp, std::atoi(argv[1])) : 300);

  sim::SimWorld world;
  for (const auto& [key, value] : world.environment()) ::setenv(key.c_str(), value.c_str(), 1);
  openLogFile(world.dir() / "soak.log");

  VpnOptions options;
  options.killPause = VpnOptions::Millis(0);
  options.portRetry = VpnOptions::Millis(10);
  options.adapterRetry = VpnOptions::Millis(10);
  ClientManager clients;
  VpnManager vpn(world.binDir(), clients, &std::chrono::steady_clock::now, options);
  Server server(vpn, clients, {asio::ip::address_v4::loopback(), 0});
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "server: %s\n", started.error().message().c_str());
    return 1;
  }
  sim::ControlClient app;
  if (!app.connect(server.localEndpoint().port())) {
    std::fprintf(stderr, "cannot reach the server\n");
    return 1;
  }
  const int socksPort = [] {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
  }();
  const nlohmann::json connect = {{"type", "connect"},
                                  {"id", "c"},
                                  {"config", {{"server", "127.0.0.1"}, {"socks_port", socksPort}}},
                                  {"server_ip", "127.0.0.1"},
                                  {"gateway", "192.168.1.1"}};
  const nlohmann::json disconnect = {{"type", "disconnect"}, {"id", "d"}};

  std::mt19937 random(7);
  std::vector<std::pair<int, Sample>> samples;
  int failures = 0;
  for (int cycle = 0; cycle <= cycles; ++cycle) {
    // Taken between cycles, when only the app's connection is open and the last task thread
    // has had a moment to end.
    if (cycle == 0 || cycle == warmUp || cycle == cycles / 2 || cycle == cycles) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      samples.emplace_back(cycle, sample());
    }
    if (cycle == cycles) break;
    std::thread hostile([&] { hostileRound(server.localEndpoint(), random); });
    app.send(connect);
    const auto connected = app.responseTo("c", std::chrono::seconds(60));
    app.send(disconnect);
    const auto disconnected = app.responseTo("d", std::chrono::seconds(60));
    hostile.join();
    app.takeEvents();
    if (!connected.value("success", false) || !disconnected.value("success", false)) ++failures;
  }

  std::printf("soak_bench: %d connect/disconnect cycles among hostile clients, %d failed\n", cycles,
              failures);
  std::printf("  %-12s %12s %9s %14s   (ratios to cycle %d)\n", "after cycle", "descriptors",
              "threads", "resident KiB", warmUp);
  const Sample& start = samples.at(1).second;
  for (const auto& [cycle, s] : samples) {
    std::printf("  %-12d %6ld %5.2fx %4ld %4.2fx %8ld %5.2fx\n", cycle, s.descriptors,
                double(s.descriptors) / start.descriptors, s.threads,
                double(s.threads) / start.threads, s.residentKiB,
                double(s.residentKiB) / start.residentKiB);
  }
  return failures == 0 ? 0 : 1;
}
