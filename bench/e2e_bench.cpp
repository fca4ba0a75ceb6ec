// Click to "Connected" and click to "Disconnected" in the real-traffic world: the real app's
// connection button, the real service program, the proxy core and ss-server. Each time is split into
// the product's own pauses and the rest. The pauses are seen from outside: the 1 s pause after
// ending stray children (it ends when the proxy core appears), the port wait's retry pause (from
// the moment the SOCKS port answers until tun2socks appears) and the adapter wait's 1 s retries
// (one per adapter query after the first). The baseline is one run of a stand-in tool (start,
// record, exit), measured in the same run: most of the rest is such runs. The goal: the rest of
// click -> Connected, the product's own share, under 100 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

#include "app_driver.h"
#include "bench_support.h"
#include "core/l10n.h"
#include "screens/home_screen.h"
#include "shadowsocks_world.h"
#include "world_state.h"

using tessaril::app::VpnStatus;
using tessaril::bench::median;
using tessaril::e2e::AppDriver;
using tessaril::sim::ShadowsocksWorld;

namespace {

bool portAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The world's process records, read without touching them (listing the live ones would tidy away
// a record its new owner is still writing).
std::set<std::string> records(tessaril::sim::SimWorld& world) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(tessaril::sim::pidDir(world.dir()), ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// A process of `image` started since `before` was read.
bool started(tessaril::sim::SimWorld& world, const std::string& image,
             const std::set<std::string>& before) {
  for (const auto& name : records(world)) {
    if (name.starts_with(image + ".") && !before.contains(name)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qtApp(argc, argv);
  // e2e_bench [--quick | ROUNDS]
  const int rounds =
      tessaril::bench::quickMode(argc, argv) ? 1 : (argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);

  ShadowsocksWorld world;
  if (!world.error().empty()) {
    std::fprintf(stderr, "world: %s\n", world.error().c_str());
    return 1;
  }
  auto& sim = world.sim();
  for (const auto& [k, v] : sim.environment()) qputenv(k.c_str(), QByteArray::fromStdString(v));
  if (const auto error = sim.startService(); !error.empty()) {
    std::fprintf(stderr, "service: %s\n", error.c_str());
    return 1;
  }
  QTemporaryDir data;
  AppDriver app(data.path());
  if (!app.waitForHome() ||
      app.importProfile(QString::fromStdString(ShadowsocksWorld::kDemoEmail),
                        QString::fromStdString(world.password())) !=
          tessaril::app::t(QStringLiteral("importSuccess"), QStringLiteral("en"))) {
    std::fprintf(stderr, "the app did not reach an imported profile\n");
    return 1;
  }

  // Baseline: one stand-in tool run, as the service and the app run them.
  std::vector<double> toolRuns;
  for (int i = 0; i < 10; ++i) {
    QElapsedTimer t;
    t.start();
    QProcess tool;
    tool.start(QString::fromStdString((sim.toolDir() / "tasklist").string()), {"/NH"});
    tool.waitForFinished();
    toolRuns.push_back(t.nsecsElapsed() / 1e6);
  }
  const double baseline = median(toolRuns);

  std::vector<double> connectTotal, connectPauses, connectTools, disconnectTotal, disconnectTools;
  for (int round = 0; round < rounds; ++round) {
    const std::size_t callsBefore = sim.callCount();
    const auto before = records(sim);
    QElapsedTimer t;
    t.start();
    double coreAt = -1, portAt = -1, tunAt = -1;
    QTest::mouseClick(app.home()->connectionButton(), Qt::LeftButton);
    const bool connected = tessaril::e2e::waitUntil(
        [&] {
          const double now = t.nsecsElapsed() / 1e6;
          if (coreAt < 0 && started(sim, "quorlink.exe", before)) coreAt = now;
          if (coreAt >= 0 && portAt < 0 && portAnswers(10809)) portAt = now;
          if (portAt >= 0 && tunAt < 0 && started(sim, "tun2socks.exe", before)) tunAt = now;
          return app.status() == VpnStatus::connected;
        },
        std::chrono::seconds(60));
    const double total = t.nsecsElapsed() / 1e6;
    if (!connected || tunAt < 0) {
      std::fprintf(stderr,
                   "round %d: no connection (connected %d, core %.0f, port %.0f, tun %.0f)\n",
                   round, connected, coreAt, portAt, tunAt);
      return 1;
    }
    int adapterQueries = 0, tools = 0;
    for (const auto& call : sim.calls(callsBefore)) {
      ++tools;
      if (call.line().starts_with("netsh interface show interface")) ++adapterQueries;
    }
    connectTotal.push_back(total);
    connectPauses.push_back(1000.0 + (tunAt - portAt) + 1000.0 * std::max(0, adapterQueries - 1));
    connectTools.push_back(tools);

    QTest::qWait(300);
    const std::size_t beforeDown = sim.callCount();
    t.restart();
    if (!app.clickConnection(VpnStatus::disconnected, std::chrono::seconds(60))) {
      std::fprintf(stderr, "round %d: no disconnection\n", round);
      return 1;
    }
    disconnectTotal.push_back(t.nsecsElapsed() / 1e6);
    disconnectTools.push_back(static_cast<double>(sim.calls(beforeDown).size()));
  }

  const double ct = median(connectTotal), cp = median(connectPauses), dt = median(disconnectTotal);
  std::printf("baseline: one stand-in tool run = %.1f ms (median of 10)\n", baseline);
  std::printf("%-26s %9s %9s %9s %11s %14s\n", "medians of rounds", "total ms", "pauses", "rest",
              "tool runs", "rest/baseline");
  std::printf("%-26s %9.0f %9.0f %9.0f %11.0f %14.1f\n", "click -> Connected", ct, cp, ct - cp,
              median(connectTools), (ct - cp) / baseline);
  std::printf("%-26s %9.0f %9.0f %9.0f %11.0f %14.1f\n", "click -> Disconnected", dt, 0.0, dt,
              median(disconnectTools), dt / baseline);
  std::printf("(%d rounds; pauses: the 1 s pause, the port retry pause, the adapter retries)\n",
              rounds);
  std::printf("click -> Connected, the product's own share %.0f ms: goal < 100 ms: %s\n", ct - cp,
              tessaril::bench::verdict(ct - cp < 100));
  return 0;
}
