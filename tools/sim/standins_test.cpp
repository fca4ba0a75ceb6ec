// The stand-ins answer as the real tools do, record exactly what they were given, obey their
// world's script, and never touch the processes of another world.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/platform/process.h"
#include "platform/elevation.h"
#include "world.h"

namespace tessaril::sim {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int code = -1;
  std::string output;
};

// Runs a stand-in of `world` the way the service runs a tool: by path, output captured.
Answer run(const SimWorld& world, const std::string& tool, std::vector<std::string> args) {
  ::setenv("TESSARIL_SIM_WORLD", world.dir().c_str(), 1);
  platform::ProcessSpec command;
  command.program = (world.toolDir() / tool).string();
  command.args = std::move(args);
  command.captureOutput = true;
  auto result = platform::run(command);
  if (!result) return {};
  return {result->exitCode, result->output};
}

// Starts tun2socks of `world` (which owns the adapter "Tessaril" while it runs).
platform::Process startTun2socks(const SimWorld& world) {
  ::setenv("TESSARIL_SIM_WORLD", world.dir().c_str(), 1);
  platform::ProcessSpec command;
  command.program = (world.binDir() / "tun2socks.exe").string();
  command.args = {"-device", "tun://Tessaril"};
  auto process = platform::Process::start(command);
  EXPECT_TRUE(process.has_value());
  // Returning before the child appears in the world's process list would make the tests race with
  // its start, so this polls up to 500 times 10 ms, about 5 s. Giving up is silent; the caller
  // checks runningImages itself.
  for (int i = 0; i < 500 && world.runningImages().empty(); ++i) std::this_thread::sleep_for(10ms);
  return std::move(*process);
}

const std::vector<std::string> kTasklist = {"/FI", "IMAGENAME eq tun2socks.exe", "/NH"};
const std::string kNoTasks = "INFO: No tasks are running which match the specified criteria.\r\n";

TEST(StandIns, ProcessesAndAdapterLiveOnlyInTheirOwnWorld) {
  SimWorld mine, other;
  auto child = startTun2socks(mine);
  ASSERT_EQ(mine.runningImages(), std::vector<std::string>{"tun2socks.exe"});

  auto listed = run(mine, "tasklist", kTasklist);
  EXPECT_EQ(listed.code, 0);
  EXPECT_TRUE(listed.output.starts_with("\r\ntun2socks.exe ")) << listed.output;
  // The spaces around the number keep a pid such as 41 from matching inside 1412.
  EXPECT_NE(listed.output.find(" " + std::to_string(child.pid()) + " "), std::string::npos);
  EXPECT_EQ(run(other, "tasklist", kTasklist).output, kNoTasks);

  const std::vector<std::string> show = {"interface", "show", "interface", "Tessaril"};
  // The adapter exists only while its owner runs, and only in that world: the same arguments exit
  // with 0 in one world and 1 in the other.
  EXPECT_EQ(run(mine, "netsh", show).code, 0);
  EXPECT_EQ(run(other, "netsh", show).code, 1);
  const std::vector<std::string> ifIndex = {
      "-NoProfile", "-Command",
      "(Get-NetAdapter -Name 'Tessaril' -ErrorAction SilentlyContinue).ifIndex"};
  EXPECT_EQ(run(mine, "powershell", ifIndex).output, "17\r\n");
  EXPECT_EQ(run(other, "powershell", ifIndex).output, "");

  // Another world's taskkill finds nothing to end.
  const std::vector<std::string> kill = {"/F", "/IM", "tun2socks.exe"};
  auto notFound = run(other, "taskkill", kill);
  EXPECT_EQ(notFound.code, 128);
  EXPECT_EQ(notFound.output, "ERROR: The process \"tun2socks.exe\" not found.\r\n");
  EXPECT_EQ(mine.runningImages().size(), 1u);

  auto killed = run(mine, "taskkill", kill);
  EXPECT_EQ(killed.code, 0);
  EXPECT_EQ(killed.output, "SUCCESS: The process \"tun2socks.exe\" with PID " +
                               std::to_string(child.pid()) + " has been terminated.\r\n");
  (void)child.wait();
  // Asked after the wait above has returned, so the child is really gone and the answers do not
  // race with its exit.
  EXPECT_EQ(run(mine, "tasklist", kTasklist).output, kNoTasks);
  EXPECT_EQ(run(mine, "netsh", show).code, 1);
  EXPECT_EQ(run(mine, "powershell", ifIndex).output, "");
}

TEST(StandIns, RecordEveryCallExactly) {
  SimWorld world;
  // Each word breaks a different careless way of passing or recording arguments: an empty one,
  // spaces at the edges, a quote, a backslash at the end, and text outside ASCII.
  const std::vector<std::string> odd = {"", " spaced out ", "quo\"te", "back\\slash\\", "日本"};
  run(world, "sc", odd);
  run(world, "route", {"print"});
  const auto calls = world.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (ToolCall{"sc", odd}));
  EXPECT_EQ(calls[1], (ToolCall{"route", {"print"}}));
  EXPECT_EQ(world.calls(1).size(), 1u);
}

// The elevated script the app hands PowerShell runs at once: its program lines in order (a program
// by path with its words, then sc), anything else skipped.
TEST(StandIns, PowershellRunsTheElevatedScript) {
  SimWorld world;
  // sc by its bare name, as the system finds it.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (world.toolDir().string() + ":" + path).c_str(), 1);
  const auto route = (world.toolDir() / "route").string();
  // The route program is called by its quoted path and sc by its bare name, with a loop between
  // them that would sleep ten seconds if it were run and not skipped.
  const std::string script = "& " + app::platform::powershellLiteral(route) +
                             " add 10.0.0.1 mask 255.255.255.255 1.1.1.1\n"
                             "foreach ($i in 1..10) { Start-Sleep -Seconds 1 }\n"
                             "& 'sc' start Tessaril\n";
  const auto powershell = (world.toolDir() / "powershell").string();
  const auto answer =
      run(world, "powershell",
          {"-NoProfile", "-Command", app::platform::elevatedCommand(powershell, script)});
  ::setenv("PATH", path.c_str(), 1);
  // PATH is already restored here, ahead of the ASSERT below, which would leave the test early and
  // the changed PATH behind for later tests.
  EXPECT_EQ(answer.code, 0);
  // Record 0 is the outer powershell call itself, so the calls made by the script start at 1.
  const auto calls = world.calls(1);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].line(), "route add 10.0.0.1 mask 255.255.255.255 1.1.1.1");
  EXPECT_EQ(world.routes(), std::vector<std::string>{"10.0.0.1 mask 255.255.255.255"});
  EXPECT_EQ(calls[1].line(), "sc start Tessaril");
}

TEST(StandIns, RouteTableAddsAndDeletes) {
  SimWorld world;
  const std::vector<std::string> add = {"add",         "8.8.8.8", "mask", "255.255.255.255",
                                        "192.168.1.1", "metric",  "1"};
  EXPECT_EQ(run(world, "route", add).code, 0);
  // Gateway and metric are no part of a route's entry, so the deletion below needs only
  // destination and mask.
  EXPECT_EQ(world.routes(), std::vector<std::string>{"8.8.8.8 mask 255.255.255.255"});
  EXPECT_EQ(run(world, "route", add).code, 1);  // exists already
  const std::vector<std::string> del = {"delete", "8.8.8.8", "mask", "255.255.255.255"};
  EXPECT_EQ(run(world, "route", del).code, 0);
  EXPECT_TRUE(world.routes().empty());
  EXPECT_EQ(run(world, "route", del).code, 1);  // gone
  EXPECT_EQ(run(world, "route", {"add", "-f", "mask", "255.255.255.255", "1.2.3.4"}).code, 1);
}

TEST(StandIns, ScriptRulesDecideTheAnswer) {
  SimWorld world;
  world.addRule("route", {"add", "8.8.8.8"}, 3, "no\r\n");
  world.addRule("sc", {}, 5, "[SC] OpenService FAILED 1060:\r\n");
  EXPECT_EQ(run(world, "route", {"add", "8.8.8.8", "mask", "255.255.255.255", "1.1.1.1"}).code, 3);
  EXPECT_EQ(run(world, "route", {"add", "8.8.4.4", "mask", "255.255.255.255", "1.1.1.1"}).code, 0);
  auto sc = run(world, "sc", {"query", "Tessaril"});
  EXPECT_EQ(sc.code, 5);
  EXPECT_EQ(sc.output, "[SC] OpenService FAILED 1060:\r\n");
}

TEST(StandIns, CoreListensOnTheConfiguredPortUnlessToldNot) {
  SimWorld world;
  const auto config = world.dir() / "core.yaml";
  auto startCore = [&](int port) {
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before the core starts.
    std::ofstream(config) << "mixed-port: " << port << "\nallow-lan: false\n";
    ::setenv("TESSARIL_SIM_WORLD", world.dir().c_str(), 1);
    platform::ProcessSpec command;
    command.program = (world.binDir() / "quorlink.exe").string();
    command.args = {"-f", config.string()};
    return platform::Process::start(command);
  };
  // Port 0 lets the system pick a free port; the acceptor closes when the lambda returns, which
  // frees the port for the core.
  const int port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
  }();
  auto core = startCore(port);
  ASSERT_TRUE(core.has_value());
  ControlClient probe;
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    listening = probe.connect(static_cast<unsigned short>(port), 50ms);
    if (!listening) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(listening);
  (void)core->terminate();

  world.setCoreListens(false);
  auto silent = startCore(port);
  ASSERT_TRUE(silent.has_value());
  // There is no event to wait for when nothing should happen. The pause gives the core time to
  // start, and the check of runningImages shows that the refusal below comes from a running core
  // that does not listen, not from one that never started.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(world.runningImages(), std::vector<std::string>{"quorlink.exe"});
  ControlClient refused;
  EXPECT_FALSE(refused.connect(static_cast<unsigned short>(port), 200ms));
  (void)silent->terminate();
}

}  // namespace
}  // namespace tessaril::sim
