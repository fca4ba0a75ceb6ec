/*
 * Starts children with posix_spawnp and collects their exit status with waitpid. A start prepares
 * the child's descriptors as a list of file actions, spawns it and hands the pid and any pipe to a
 * new Impl. From then on wait, running and terminate share the `reaped` flag: whichever of them
 * collects the child sets it, and the pid is not used for a system call afterwards.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/platform/process.h"

extern char** environ;

namespace tessaril::platform {

struct Process::Impl {
  pid_t pid = -1;
  int outFd = -1;  // read end of the captured standard output, or -1
  // Once the child is collected the system may give its pid to another process, so a later kill or
  // waitpid could reach the wrong one.
  bool reaped = false;
  std::string output;

  ~Impl() {
    if (outFd >= 0) ::close(outFd);
    // A child that has already ended is reaped now; a running one is left alone.
    if (!reaped && pid > 0) ::waitpid(pid, nullptr, WNOHANG);
  }
};

namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

// Owns the posix_spawn attribute records for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  SpawnSetup() { posix_spawn_file_actions_init(&actions); }
  ~SpawnSetup() { posix_spawn_file_actions_destroy(&actions); }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137, as a shell would report it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::Process(std::unique_ptr<Impl> state) : impl(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::start(const ProcessSpec& launch) {
  int pipeFds[2] = {-1, -1};
  // Close-on-exec, so children started at the same time by other threads never inherit it.
  if (launch.captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return fail("pipe: " + errnoText(errno));
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (launch.captureOutput) {
    // The actions run in the order added, so this must come before the closefrom below, which
    // closes the pipe's original descriptor. The copy made at 1 does not carry close-on-exec and
    // stays open in the program.
    posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // A long-running child must not keep the service's sockets (the control port) open.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!launch.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, launch.workingDir.c_str());
  }

  std::vector<char*> argv;
  // The argument array only borrows the strings of `launch`, which outlive the spawn call.
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, launch.program.c_str(), &setup.actions, nullptr, argv.data(), environ);
  // While this process held a write end, the read in `wait` would never meet the end of the
  // output.
  if (launch.captureOutput) ::close(pipeFds[1]);
  if (rc != 0) {
    if (launch.captureOutput) ::close(pipeFds[0]);
    // posix_spawnp returns the error number itself, so `rc` is used here and not errno.
    return fail(launch.program + ": " + errnoText(rc));
  }
  auto state = std::make_unique<Impl>();
  state->pid = pid;
  state->outFd = launch.captureOutput ? pipeFds[0] : -1;
  return Process(std::move(state));
}

int Process::pid() const {
  return impl->pid;
}

const std::string& Process::output() const {
  return impl->output;
}

Result<int> Process::wait() {
  if (impl->reaped) return fail("process " + std::to_string(impl->pid) + " already ended");
  // The pipe is drained before waitpid: a child blocked on a full pipe would never end.
  if (impl->outFd >= 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(impl->outFd, buf, sizeof buf);
      if (n > 0) {
        impl->output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Zero means that every write end is closed; a real error also stops the reading and keeps
        // what has arrived.
        break;
      }
    }
    ::close(impl->outFd);
    impl->outFd = -1;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(impl->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail("wait: " + errnoText(errno));
  impl->reaped = true;
  return decodeStatus(status);
}

bool Process::running() {
  if (impl->reaped) return false;
  pid_t r;
  do {
    r = ::waitpid(impl->pid, nullptr, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means that the child exists but has not ended.
  if (r == 0) return true;
  // The exit status is not kept, so a `wait` after this fails with "already ended".
  impl->reaped = true;
  return false;
}

Result<void> Process::terminate() {
  if (impl->reaped) return fail("process " + std::to_string(impl->pid) + " already ended");
  if (::kill(impl->pid, SIGKILL) != 0) return fail("kill: " + errnoText(errno));
  pid_t r;
  do {
    r = ::waitpid(impl->pid, nullptr, 0);
  } while (r < 0 && errno == EINTR);
  impl->reaped = true;
  return {};
}

}  // namespace tessaril::platform
