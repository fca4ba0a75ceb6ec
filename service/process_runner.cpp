/*
 * Puts platform::Process and platform::run behind the ProcessRunner interface: start() hands back
 * a child that owns its process and forwards calls to it, while run() passes the platform's result
 * straight through.
 */
#include "process_runner.h"

#include <utility>

namespace tessaril {

namespace {

class SystemChild : public ProcessRunner::Child {
 public:
  explicit SystemChild(platform::Process started) : process(std::move(started)) {}
  int pid() const override { return process.pid(); }
  bool running() override { return process.running(); }
  Result<void> terminate() override { return process.terminate(); }

 private:
  platform::Process process;
};

class SystemProcessRunner : public ProcessRunner {
 public:
  Result<std::unique_ptr<Child>> start(const platform::ProcessSpec& launch) override {
    auto process = platform::Process::start(launch);
    if (!process) return std::unexpected(process.error());
    return std::make_unique<SystemChild>(std::move(*process));
  }
  Result<platform::RunResult> run(const platform::ProcessSpec& launch) override {
    return platform::run(launch);
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> systemProcessRunner() {
  // Built once, on the first call, even when several threads make it together; the runner has no
  // state of its own to guard.
  static const auto runner = std::make_shared<SystemProcessRunner>();
  return runner;
}

}  // namespace tessaril
