#include "common/platform/process.h"

namespace tessaril::platform {

// Built on the platform's start and wait, the same everywhere.
Result<RunResult> run(const ProcessSpec& launch) {
  auto process = Process::start(launch);
  if (!process) return std::unexpected(process.error());
  auto code = process->wait();
  if (!code) return std::unexpected(code.error());
  return RunResult{*code, process->output()};
}

}  // namespace tessaril::platform
