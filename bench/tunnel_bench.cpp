// Time from a "connect" request to its reply, and from a "disconnect" request to its reply, in
// the simulated world with instant stand-ins. Each is split into the product's own pauses (the
// 1 s pause after ending stray children and the retry pauses of the port and adapter waits) and
// everything else: our overhead of process starts, the file write, polling and the control
// channel. The baseline is one run of a stand-in tool (start, record, exit), measured in the same
// run, since our overhead is mostly such runs. The goals are absolute: connect overhead under
// 40 ms, disconnect under 30 ms.
// A tunnel that heals: the time from tun2socks' death to "connected" again, against a cold
// connect (request to reply) of the same run, goal at most 1.0x; and the time from word of a new
// gateway to the host routes moved, less the tool runs it takes (the gateway query and six route
// runs), goal under 50 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/platform/process.h"
#include "log.h"
#include "server.h"
#include "vpn.h"
#include "world.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using tessaril::bench::median;

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaril;
  // tunnel_bench [--quick | ROUNDS]
  const int rounds =
      bench::quickMode(argc, argv) ? 1 : (argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);

  sim::SimWorld world;
  // This process plays the service: the stand-ins are found as the service finds them.
  for (const auto& [key, value] : world.environment()) ::setenv(key.c_str(), value.c_str(), 1);
  openLogFile(world.dir() / "bench.log");

  std::atomic<double> pausedMs{0};
  VpnOptions options;
  options.pause = [&](VpnOptions::Millis d) {
    pausedMs = pausedMs + Ms(d).count();
    std::this_thread::sleep_for(d);
  };
  ClientManager clients;
  VpnManager vpn(world.binDir(), clients, &Clock::now, options);
  Server server(vpn, clients, {asio::ip::address_v4::loopback(), 0});
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "server: %s\n", started.error().message().c_str());
    return 1;
  }
  sim::ControlClient client;
  if (!client.connect(server.localEndpoint().port())) {
    std::fprintf(stderr, "cannot reach the server\n");
    return 1;
  }

  std::vector<double> baseline;
  for (int i = 0; i < (rounds == 1 ? 3 : 20); ++i) {
    platform::ProcessSpec tool;
    tool.program = "sc";
    tool.args = {"query", "Tessaril"};
    const auto t0 = Clock::now();
    (void)platform::run(tool);
    baseline.push_back(Ms(Clock::now() - t0).count());
  }

  struct Figures {
    std::vector<double> total, paused;
    std::size_t toolRuns = 0;  // the tools it waited for, not the two children it started
  } connect, disconnect;
  const auto measure = [&](const nlohmann::json& request, Figures& f) {
    pausedMs = 0;
    const auto mark = world.callCount();
    const auto t0 = Clock::now();
    client.send(request);
    const auto reply = client.responseTo(request["id"], std::chrono::seconds(60));
    f.total.push_back(Ms(Clock::now() - t0).count());
    f.paused.push_back(pausedMs);
    f.toolRuns =
        static_cast<std::size_t>(std::ranges::count_if(world.calls(mark), [](const auto& c) {
          return c.tool != "quorlink" && c.tool != "tun2socks";
        }));
    client.takeEvents();
    return reply.value("success", false);
  };
  // A loopback port free at the moment, for the core stand-in's SOCKS listener.
  const int socksPort = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
  }();
  for (int i = 0; i < rounds; ++i) {
    const nlohmann::json connectRequest = {{"type", "connect"},
                                           {"id", "c"},
                                           {"config",
                                            {{"server", "127.0.0.1"},
                                             {"port", 8388},
                                             {"password", "p"},
                                             {"method", "aes-256-gcm"},
                                             {"socks_port", socksPort}}},
                                           {"server_ip", "127.0.0.1"},
                                           {"gateway", "192.168.1.1"}};
    if (!measure(connectRequest, connect)) {
      std::fprintf(stderr, "connect failed\n");
      return 1;
    }
    measure({{"type", "disconnect"}, {"id", "d"}}, disconnect);
  }

  // The proxy server the healing tunnel checks: a listener here.
  asio::io_context serverIo;
  asio::ip::tcp::acceptor proxyServer(serverIo, {asio::ip::address_v4::loopback(), 0});
  const nlohmann::json healingConnect = {{"type", "connect"},
                                         {"id", "h"},
                                         {"config",
                                          {{"server", "127.0.0.1"},
                                           {"port", proxyServer.local_endpoint().port()},
                                           {"password", "p"},
                                           {"method", "aes-256-gcm"},
                                           {"socks_port", socksPort}}},
                                         {"server_ip", "127.0.0.1"},
                                         {"gateway", "192.168.1.1"},
                                         {"auto_reconnect", true}};
  Figures healing;
  if (!measure(healingConnect, healing)) {
    std::fprintf(stderr, "healing connect failed\n");
    return 1;
  }
  std::vector<double> heal, follow;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    world.killImage("tun2socks.exe");
    if (client.eventWith("connected", std::chrono::seconds(60)).is_null()) {
      std::fprintf(stderr, "the tunnel did not heal\n");
      return 1;
    }
    heal.push_back(Ms(Clock::now() - t0).count());
    client.takeEvents();

    auto script = world.script();
    script["gateway"] = i % 2 == 0 ? "10.0.0.1" : "192.168.1.1";
    world.setScript(script);
    const auto mark = world.callCount();
    const auto t1 = Clock::now();
    vpn.NetworkChanged();
    // The gateway query and the six route runs.
    while (world.callCount() < mark + 7)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    follow.push_back(Ms(Clock::now() - t1).count() - 7 * median(baseline));
  }
  measure({{"type", "disconnect"}, {"id", "d"}}, disconnect);

  const double unit = median(baseline);
  std::printf("tunnel_bench: %d rounds, medians; baseline = one stand-in tool run = %.2f ms\n",
              rounds, unit);
  struct Row {
    const char* name;
    const Figures* figures;
    double goalMs;
  };
  for (const auto& [name, f, goalMs] :
       {Row{"connect", &connect, 40}, Row{"disconnect", &disconnect, 30}}) {
    std::vector<double> overhead;
    for (std::size_t i = 0; i < f->total.size(); ++i)
      overhead.push_back(f->total[i] - f->paused[i]);
    const double ours = median(overhead);
    std::printf(
        "  %-10s request->reply %8.1f ms | product pauses %7.1f ms | our overhead %6.1f ms "
        "= %5.1f x baseline | goal < %.0f ms: %s\n",
        name, median(f->total), median(f->paused), ours, ours / unit, goalMs,
        bench::verdict(ours < goalMs));
    // Most of the overhead is the tools the steps run one after the other, in their order.
    std::printf("  %-10s of which %zu tool runs in sequence %6.1f ms, the rest %6.1f ms\n", "",
                f->toolRuns, f->toolRuns * unit, ours - f->toolRuns * unit);
  }
  const double healRatio = median(heal) / median(connect.total);
  std::printf(
      "  %-10s child's death->connected %8.1f ms = %4.2f x a cold connect | goal <= 1.0 x: %s\n",
      "heal", median(heal), healRatio, bench::verdict(healRatio <= 1.0));
  std::printf("  %-10s new gateway->routes moved, less 7 tool runs: %6.1f ms | goal < 50 ms: %s\n",
              "gateway", median(follow), bench::verdict(median(follow) < 50));
  return 0;
}
