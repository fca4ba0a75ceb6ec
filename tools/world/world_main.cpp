// tessaril-world: one real-traffic world for the demo. Starts the world, and the given service
// program where it lies (an installed layout, whose folder also receives the two stand-in
// children), prints one JSON line describing the world, and runs until SIGINT, SIGTERM or the end
// of its standard input; then ends everything it started and removes the world.
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "shadowsocks_world.h"

int main(int argc, char** argv) {
  using tessaril::sim::ShadowsocksWorld;
  if (argc != 2) {
    std::cerr << "usage: tessaril-world <service program>\n";
    return 2;
  }
  // Signals are taken as a wake-up below, so the world's destructor always runs.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  ShadowsocksWorld::Options options;
  options.programs.service = std::filesystem::absolute(argv[1]);
  options.programs.serviceInPlace = true;
  ShadowsocksWorld world(std::move(options));
  if (!world.error().empty()) {
    std::cerr << "tessaril-world: " << world.error() << "\n";
    return 1;
  }
  // The tunnel's traffic crosses this machine's loopback (app -> SOCKS -> proxy server -> page),
  // so the adapter the service counts for the traffic rate is the loopback here.
  if (const unsigned loopback = if_nametoindex("lo"); loopback != 0) {
    world.sim().setIfIndex(std::to_string(loopback));
  }
  if (const auto error = world.sim().startService(); !error.empty()) {
    std::cerr << "tessaril-world: " << error << "\n";
    return 1;
  }
  nlohmann::json info;
  info["dir"] = world.sim().dir().string();
  info["email"] = ShadowsocksWorld::kDemoEmail;
  info["password"] = world.password();
  info["api"] = ShadowsocksWorld::apiBaseUrl();
  info["targetPort"] = world.targetPort();
  info["targetUrl"] = world.targetUrl();
  info["servicePid"] = world.sim().servicePid();
  for (const auto& [k, v] : world.sim().environment()) info["env"][k] = v;
  std::cout << info.dump() << std::endl;

  // Wait for a stop signal or for whoever started us to go away (stdin closed).
  for (;;) {
    timespec tick{0, 200'000'000};
    if (sigtimedwait(&stops, nullptr, &tick) > 0) break;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0) {
      char c;
      if (::read(STDIN_FILENO, &c, 1) <= 0) break;
    }
  }
  std::cerr << "tessaril-world: stopping\n";
  return 0;
}
