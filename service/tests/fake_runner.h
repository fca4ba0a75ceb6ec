#pragma once

// A fake Windows for the tunnel manager's tests: its children and system tools answered from a
// small model, every call recorded.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/path_text.h"
#include "process_runner.h"
#include "vpn.h"

namespace tessaril::test {

struct Call {
  std::string program;  // base name for full paths
  std::string path;     // the program as the manager gave it
  std::vector<std::string> args;
  bool hidden = false;
  bool captured = false;

  std::string line() const {
    std::string s = program;
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

// Plays Windows for the manager: the two children as fake processes, the tools answering like
// the real ones from a small model of running images, an adapter and scripted exit codes.
class FakeRunner : public ProcessRunner {
 public:
  // Called before every answer, without the fake's lock: a test may block here to hold the
  // manager at a chosen step.
  std::function<void(const Call&)> onCall;

  void failStart(const std::string& image, bool fails = true) {
    std::lock_guard lock(mu);
    if (fails) {
      unstartable.insert(image);
    } else {
      unstartable.erase(image);
    }
  }
  // The default gateway the system names ("" for none); nothing: the query fails.
  void setGateway(std::optional<std::string> next) {
    std::lock_guard lock(mu);
    gatewayNow = std::move(next);
  }
  Result<std::string> gateway() {
    std::lock_guard lock(mu);
    if (!gatewayNow) return fail("the system could not say");
    return *gatewayNow;
  }
  // Commands whose line starts with `prefix` exit with `code`.
  void exitCode(const std::string& prefix, int code) {
    std::lock_guard lock(mu);
    exitCodes.emplace_back(prefix, code);
  }
  void setIfIndexOutput(std::string output) {
    std::lock_guard lock(mu);
    ifIndexOutput = std::move(output);
  }
  void setAdapterAppears(bool appears) {
    std::lock_guard lock(mu);
    adapterAppears = appears;
  }
  // Ends every process of an image as something outside the manager would.
  void endImage(const std::string& image) {
    std::lock_guard lock(mu);
    std::erase_if(processes, [&](const auto& p) { return p.second == image; });
  }
  // A process the manager did not start, such as a user's own program of that image name.
  void startStranger(const std::string& image) {
    std::lock_guard lock(mu);
    processes.emplace(nextPid++, image);
  }
  // Another program listening on `port` before the core does.
  void squat(int port) {
    std::lock_guard lock(mu);
    squatted.insert(port);
  }
  // The listeners as the system's TCP table shows them: a squatter's, or else the running
  // core's (the test's own port stands in for the core's socket).
  platform::PortHolder portHolder(int port, int pid) {
    std::lock_guard lock(mu);
    if (squatted.contains(port)) return platform::PortHolder::other;
    const auto it = processes.find(pid);
    if (it != processes.end() && it->second == "quorlink.exe") return platform::PortHolder::process;
    return platform::PortHolder::nobody;
  }
  bool runs(const std::string& image) {
    std::lock_guard lock(mu);
    return runsLocked(image);
  }
  // How often the manager asked whether one of its children still runs.
  std::size_t childQueries() {
    std::lock_guard lock(mu);
    return childQueryCount;
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mu);
    return recorded;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.line());
    return out;
  }
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void clearCalls() {
    std::lock_guard lock(mu);
    recorded.clear();
  }

  Result<std::unique_ptr<Child>> start(const platform::ProcessSpec& launch) override {
    const auto call = record(launch);
    std::lock_guard lock(mu);
    if (unstartable.contains(call.program)) return fail(launch.program + ": No such file");
    processes.emplace(nextPid, call.program);
    return std::make_unique<FakeChild>(*this, nextPid++);
  }

  Result<platform::RunResult> run(const platform::ProcessSpec& launch) override {
    const auto call = record(launch);
    std::lock_guard lock(mu);
    const auto line = call.line();
    for (const auto& [prefix, code] : exitCodes) {
      if (line.starts_with(prefix)) return platform::RunResult{code, ""};
    }
    if (call.program == "taskkill") {
      const auto ended =
          std::erase_if(processes, [&](const auto& p) { return p.second == call.args.at(2); });
      return platform::RunResult{ended > 0 ? 0 : 128, ""};
    }
    if (line.starts_with("netsh interface show")) {
      const bool present = adapterAppears && runsLocked("tun2socks.exe");
      return platform::RunResult{present ? 0 : 1,
                                 present ? "Enabled Connected Dedicated Tessaril" : ""};
    }
    if (call.program == "powershell") return platform::RunResult{0, ifIndexOutput};
    return platform::RunResult{0, ""};
  }

 private:
  class FakeChild : public Child {
   public:
    FakeChild(FakeRunner& runner, int pid) : owner(runner), id(pid) {}
    int pid() const override { return id; }
    bool running() override {
      std::lock_guard lock(owner.mu);
      ++owner.childQueryCount;
      return owner.processes.contains(id);
    }
    Result<void> terminate() override {
      std::lock_guard lock(owner.mu);
      owner.processes.erase(id);
      return {};
    }

   private:
    FakeRunner& owner;
    int id;
  };

  bool runsLocked(const std::string& image) const {
    return std::ranges::any_of(processes, [&](const auto& p) { return p.second == image; });
  }

  Call record(const platform::ProcessSpec& launch) {
    // A system tool goes by its bare name whether or not the platform gives its full path.
    const auto file = platform::pathFromUtf8(launch.program);
    std::string name = platform::utf8Text(file.filename());
    for (const char* tool : {"route", "netsh", "taskkill", "powershell"}) {
      if (name == std::string(tool) + ".exe") name = tool;
    }
    Call call{name, launch.program, launch.args, launch.hideWindow, launch.captureOutput};
    {
      std::lock_guard lock(mu);
      recorded.push_back(call);
    }
    if (onCall) onCall(call);
    return call;
  }

  std::mutex mu;
  std::vector<Call> recorded;
  std::map<int, std::string> processes;  // pid -> image name
  std::set<int> squatted;
  std::size_t childQueryCount = 0;
  std::set<std::string> unstartable;
  std::vector<std::pair<std::string, int>> exitCodes;
  std::string ifIndexOutput = "17\r\n";
  std::optional<std::string> gatewayNow = "192.168.1.1";
  bool adapterAppears = true;
  int nextPid = 1000;
};

// The product's waits shortened for tests.
inline VpnOptions fastOptions(std::shared_ptr<FakeRunner> runner) {
  VpnOptions o;
  o.killPause = std::chrono::milliseconds(1);
  o.portTimeout = std::chrono::milliseconds(300);
  o.portAttempt = std::chrono::milliseconds(100);
  o.portRetry = std::chrono::milliseconds(20);
  o.adapterTimeout = std::chrono::milliseconds(200);
  o.adapterRetry = std::chrono::milliseconds(20);
  o.healthPeriod = std::chrono::milliseconds(50);
  o.portHolder = [runner](int port, int pid) -> Result<platform::PortHolder> {
    return runner->portHolder(port, pid);
  };
  o.defaultGateway = [runner](ProcessRunner&) { return runner->gateway(); };
  o.runner = std::move(runner);
  // The fake's children are not files; the folder is the test's own, owned by whoever runs it.
  o.checkAdminOnly = [](const std::filesystem::path&) -> Result<void> { return {}; };
  return o;
}

}  // namespace tessaril::test
