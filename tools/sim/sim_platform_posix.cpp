/*
 * Implements the POSIX half of the platform layer on Linux's /proc, sockets and posix_spawn. A
 * process is named by its id joined to the start time the kernel reports; the liveness test
 * rebuilds that name from /proc, and killing goes through the same test first. Children from
 * startProcess stay unreaped until childEnded or endChild collects them, whereas runProgram waits
 * for its own. Failures come back as return values or messages.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim_platform.h"

extern char** environ;

namespace tessaril::sim {

namespace {

// Field 3 (state) and field 22 (start time in clock ticks) of /proc/<pid>/stat; the command name
// in field 2 may hold spaces and parentheses, so fields are counted after its last ')'.
bool readStat(int pid, char& state, std::string& startTime) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The last ')' ends the name even in "7 (a) b) S 1", where the first would leave "b)" to be read
  // as the state.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Counting starts at 3 because the id and the name lie before the cut.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 3) state = field.empty() ? '?' : field[0];
    if (i == 22) {
      startTime = field;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string selfIdentity() {
  char state = '?';
  std::string start;
  readStat(::getpid(), state, start);
  return std::to_string(::getpid()) + ":" + start;
}

bool isAlive(const std::string& identity) {
  const int pid = pidOf(identity);
  // pidOf gives -1 for text without a leading number, which stops here.
  if (pid <= 0) return false;
  char state = '?';
  std::string start;
  if (!readStat(pid, state, start)) return false;
  // A zombie still has a stat entry, hence the state test. If "412:9000" was recorded and id 412
  // now belongs to a process started at 9750, the rebuilt name differs and the answer is false.
  return state != 'Z' && state != 'X' && identity == std::to_string(pid) + ":" + start;
}

bool killProcess(const std::string& identity) {
  if (!isAlive(identity)) return false;
  return ::kill(pidOf(identity), SIGKILL) == 0;
}

std::filesystem::path ownProgram() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

bool appendLine(const std::filesystem::path& file, std::string_view line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as failure, though its bytes are already in the file.
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

std::string serveForever(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The range test looks at the int, before bind: the 16-bit cast above would turn 65537 into port
  // 1.
  if (port < 1 || port > 65535 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    return "listen 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
  }
  for (;;) {
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    // A SOCKS 5 greeting gets the core's choice, "no authentication"; a bare connect is closed.
    const timeval wait{0, 500'000};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    unsigned char greeting[3];
    // Clients are served one at a time, so the timeout keeps a silent one from blocking the next
    // for longer than half a second; fewer than three bytes then fail the test.
    if (::recv(client, greeting, sizeof greeting, MSG_WAITALL) == 3 && greeting[0] == 5) {
      const unsigned char choice[2] = {5, 0};
      (void)::send(client, choice, sizeof choice, MSG_NOSIGNAL);
    }
    ::close(client);
  }
}

void waitForever() {
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

int startProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env,
                 const std::filesystem::path& outputFile, std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // The actions run in the order added: output must be open before it is duplicated, and
  // descriptors from 3 up are closed last.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argStore{program.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argStore is complete, since growing it could move the strings.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) {
    error = program.string() + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

void endChild(int pid) {
  // kill would take 0 as the caller's process group and -1 as every process it may signal; -1 is
  // what a failed startProcess returns.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool childEnded(int pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  // waitpid gives 0 while the child runs. ECHILD means it was reaped earlier, so repeated calls
  // stay true.
  return r == pid || (r < 0 && errno == ECHILD);
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splitting at the first '=' turns "A=b=c" into A with value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

int runProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit code and gives -1, like one that could not start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessaril::sim
