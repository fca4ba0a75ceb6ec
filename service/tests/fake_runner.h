#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/filesystem.h"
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

  void failStart(const std::string& image) {
    std::lock_guard lock(m_);
    failStart_.insert(image);
  }
  // Commands whose line starts with `prefix` exit with `code`.
  void exitCode(const std::string& prefix, int code) {
    std::lock_guard lock(m_);
    exitCodes_.emplace_back(prefix, code);
  }
  void setIfIndexOutput(std::string output) {
    std::lock_guard lock(m_);
    ifIndexOutput_ = std::move(output);
  }
  void setAdapterAppears(bool appears) {
    std::lock_guard lock(m_);
    adapterAppears_ = appears;
  }
  // Ends every process of an image as something outside the manager would.
  void endImage(const std::string& image) {
    std::lock_guard lock(m_);
    std::erase_if(processes_, [&](const auto& p) { return p.second == image; });
  }
  // A process the manager did not start, such as a user's own program of that image name.
  void startStranger(const std::string& image) {
    std::lock_guard lock(m_);
    processes_.emplace(nextPid_++, image);
  }
  // Another program listening on `port` before the core does.
  void squat(int port) {
    std::lock_guard lock(m_);
    squatted_.insert(port);
  }
  // The listeners as the system's TCP table shows them: a squatter's, or else the running
  // core's (the test's own port stands in for the core's socket).
  platform::PortHolder portHolder(int port, int pid) {
    std::lock_guard lock(m_);
    if (squatted_.contains(port)) return platform::PortHolder::other;
    const auto it = processes_.find(pid);
    if (it != processes_.end() && it->second == "quorlink.exe")
      return platform::PortHolder::process;
    return platform::PortHolder::nobody;
  }
  bool runs(const std::string& image) {
    std::lock_guard lock(m_);
    return runsLocked(image);
  }
  // How often the manager asked whether one of its children still runs.
  std::size_t childQueries() {
    std::lock_guard lock(m_);
    return childQueries_;
  }

  std::vector<Call> calls() {
    std::lock_guard lock(m_);
    return calls_;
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
    std::lock_guard lock(m_);
    calls_.clear();
  }

  Result<std::unique_ptr<Child>> start(const platform::ProcessSpec& launch) override {
    const auto call = record(launch);
    std::lock_guard lock(m_);
    if (failStart_.contains(call.program)) return fail(launch.program + ": No such file");
    processes_.emplace(nextPid_, call.program);
    return std::make_unique<FakeChild>(*this, nextPid_++);
  }

  Result<platform::RunResult> run(const platform::ProcessSpec& launch) override {
    const auto call = record(launch);
    std::lock_guard lock(m_);
    const auto line = call.line();
    for (const auto& [prefix, code] : exitCodes_) {
      if (line.starts_with(prefix)) return platform::RunResult{code, ""};
    }
    if (call.program == "tasklist") {
      const auto image = call.args.at(1).substr(std::string("IMAGENAME eq ").size());
      if (runsLocked(image)) return platform::RunResult{0, "\r\n" + image + "  4242 Console"};
      return platform::RunResult{0,
                                 "INFO: No tasks are running which match the specified criteria."};
    }
    if (call.program == "taskkill") {
      const auto ended =
          std::erase_if(processes_, [&](const auto& p) { return p.second == call.args.at(2); });
      return platform::RunResult{ended > 0 ? 0 : 128, ""};
    }
    if (line.starts_with("netsh interface show")) {
      const bool present = adapterAppears_ && runsLocked("tun2socks.exe");
      return platform::RunResult{present ? 0 : 1,
                                 present ? "Enabled Connected Dedicated Tessaril" : ""};
    }
    if (call.program == "powershell") return platform::RunResult{0, ifIndexOutput_};
    return platform::RunResult{0, ""};
  }

 private:
  class FakeChild : public Child {
   public:
    FakeChild(FakeRunner& runner, int pid) : runner_(runner), pid_(pid) {}
    int pid() const override { return pid_; }
    bool running() override {
      std::lock_guard lock(runner_.m_);
      ++runner_.childQueries_;
      return runner_.processes_.contains(pid_);
    }
    Result<void> terminate() override {
      std::lock_guard lock(runner_.m_);
      runner_.processes_.erase(pid_);
      return {};
    }

   private:
    FakeRunner& runner_;
    int pid_;
  };

  bool runsLocked(const std::string& image) const {
    return std::ranges::any_of(processes_, [&](const auto& p) { return p.second == image; });
  }

  Call record(const platform::ProcessSpec& launch) {
    Call call{platform::utf8Text(platform::pathFromUtf8(launch.program).filename()), launch.program,
              launch.args, launch.hideWindow, launch.captureOutput};
    {
      std::lock_guard lock(m_);
      calls_.push_back(call);
    }
    if (onCall) onCall(call);
    return call;
  }

  std::mutex m_;
  std::vector<Call> calls_;
  std::map<int, std::string> processes_;  // pid -> image name
  std::set<int> squatted_;
  std::size_t childQueries_ = 0;
  std::set<std::string> failStart_;
  std::vector<std::pair<std::string, int>> exitCodes_;
  std::string ifIndexOutput_ = "17\r\n";
  bool adapterAppears_ = true;
  int nextPid_ = 1000;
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
  o.runner = std::move(runner);
  return o;
}

}  // namespace tessaril::test
