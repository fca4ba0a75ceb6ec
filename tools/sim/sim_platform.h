#pragma once

// The few things the simulated world needs from the operating system, kept apart so the same
// stand-ins build for Windows too (sim_platform_win.cpp beside the POSIX half).

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::sim {

// An opaque token naming this process (its id and start time), so that a recorded process is
// never confused with a later one that got the same id.
std::string selfIdentity();
inline int pidOf(const std::string& identity) {
  try {
    return std::stoi(identity.substr(0, identity.find(':')));
  } catch (...) {
    return -1;
  }
}
// The process named by `identity` still runs (an ended child its parent has not reaped yet
// counts as ended).
bool isAlive(const std::string& identity);
// Ends that process at once; false when it no longer runs.
bool killProcess(const std::string& identity);

// Full path of the running program.
std::filesystem::path ownProgram();

// Appends `line` to the file with one write, so lines of concurrent writers never interleave.
bool appendLine(const std::filesystem::path& file, std::string_view line);

// Accepts connections on 127.0.0.1:`port` for ever, closing each at once. Returns a message only
// when the port cannot be opened.
std::string serveForever(int port);
[[noreturn]] void waitForever();

// Starts `program` with `args` and exactly the environment `env`, its standard input from the
// null device and its standard output and error appended to `outputFile`. Returns the process id,
// or -1 with `error` set.
int startProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env,
                 const std::filesystem::path& outputFile, std::string& error);
// Runs `program` (a path, or a bare name the system searches for) with `args` and this process's
// environment and standard streams; waits for it. Returns its exit code, or -1 when it cannot start.
int runProgram(const std::string& program, const std::vector<std::string>& args);
// Ends a child started by `startProcess` and reaps it.
void endChild(int pid);
// The child has ended (and is reaped once it has).
bool childEnded(int pid);

// The process's environment as a map, and the separator of the search path (":" or ";").
std::map<std::string, std::string> currentEnvironment();
inline constexpr char kPathSeparator =
#ifdef _WIN32
    ';';
#else
    ':';
#endif

}  // namespace tessaril::sim
