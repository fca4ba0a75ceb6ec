#pragma once

// The tunnel manager's only way to start programs: the platform's processes in the product, a
// fake in unit tests.

#include <memory>

#include "common/error.h"
#include "common/platform/process.h"

namespace tessaril {

// Starts programs for the tunnel manager. Safe to call from several threads at once.
class ProcessRunner {
 public:
  // A started long-running child.
  class Child {
   public:
    virtual ~Child() = default;
    virtual int pid() const = 0;
    // Whether this very process still runs (not merely one with its image name); never blocks.
    virtual bool running() = 0;
    virtual Result<void> terminate() = 0;
  };

  virtual ~ProcessRunner() = default;
  virtual Result<std::unique_ptr<Child>> start(const platform::ProcessSpec& launch) = 0;
  // Starts the program and waits for its end.
  virtual Result<platform::RunResult> run(const platform::ProcessSpec& launch) = 0;
};

// The runner over the platform's processes; one for the whole program.
std::shared_ptr<ProcessRunner> systemProcessRunner();

}  // namespace tessaril
