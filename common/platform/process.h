#pragma once

// Starting child programs, waiting for them and ending them: posix_spawn or CreateProcessW.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessaril::platform {

// What a child process is started with. `program` is either a bare name, found through the
// executable search path, or a full path.
struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  // Empty: the caller's own working directory.
  std::filesystem::path workingDir;
  // Asks the platform not to show the child's main window (meaningful on Windows only).
  bool hideWindow = false;
  // Windows only: the child gets no console of its own, which a console tool started from a
  // window program would otherwise open on the screen (CREATE_NO_WINDOW).
  bool noConsoleWindow = false;
  // Standard output goes to a pipe that `Process::wait` drains; otherwise, like standard input
  // and standard error always, it goes to the null device.
  bool captureOutput = false;
};

// A started child process. Dropping a handle neither waits for nor ends the child.
class Process {
 public:
  // Starts the child; fails with the platform's message when it cannot be started. The child
  // inherits none of the service's handles but its three standard ones: a long-running child
  // holding the control port's socket would keep the port busy after the service has ended
  // (POSIX: closefrom; Windows: an explicit handle list for CreateProcessW).
  static Result<Process> start(const ProcessSpec& launch);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  int pid() const;

  // Waits for the end of the child and returns its exit code; the captured standard output, if
  // any, is read while waiting (so a chatty child never blocks on a full pipe) and kept in
  // `output()`.
  Result<int> wait();
  const std::string& output() const;

  // Whether the child still runs; never blocks. An ended child is reaped on the way (POSIX).
  bool running();

  // Ends the child at once, without asking it to shut down. The POSIX half also reaps it (which
  // SIGKILL makes prompt), so an ended child never lingers as a zombie.
  Result<void> terminate();

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> state);
  std::unique_ptr<Impl> impl;
};

// Starts the child, waits for it and returns its exit code (and captured output).
struct RunResult {
  int exitCode = 0;
  std::string output;
};
Result<RunResult> run(const ProcessSpec& launch);

}  // namespace tessaril::platform
