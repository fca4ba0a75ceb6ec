#include <cstdio>
#include <filesystem>
#include <future>
#include <span>
#include <string_view>

#include "clients.h"
#include "common/platform/system_paths.h"
#include "log.h"
#include "platform/filesystem.h"
#include "server.h"
#include "service.h"
#include "vpn.h"

namespace tessaril {

namespace {

// What every command branch gets from the entry.
struct Entry {
  std::filesystem::path exePath;
  std::filesystem::path binDir;  // the program directory, which holds the log file
};

void printUsage() {
  std::fputs(
      "Usage: tessaril-svc.exe <command>\n"
      "\n"
      "Commands:\n"
      "  install    Install as Windows service\n"
      "  uninstall  Remove Windows service\n"
      "  run        Run in debug mode (console)\n",
      stdout);
  std::fflush(stdout);
}

// No argument: the service control manager starting us, or a person who needs the usage.
int runWithoutCommand(const Entry& entry) {
  return serviceModeCommand(entry.binDir, printUsage);
}

int runConsole(const Entry& entry) {
  std::fputs("Running in debug mode (press Ctrl+C to stop)...\n", stdout);
  std::fflush(stdout);
  logLine("[Main] Starting in debug mode");

  ClientManager clients;
  VpnManager vpn(entry.binDir, clients);
  Server server(vpn, clients);
  if (auto started = server.Start(); !started) {
    logLine("Server failed: " + started.error().message());
    return 1;
  }
  // All work happens on the server's threads; Ctrl+C ends the process.
  std::promise<void>().get_future().wait();
  return 0;
}

int runInstall(const Entry& entry) {
  return installCommand(entry.exePath);
}

int runUninstall(const Entry&) {
  return uninstallCommand();
}

struct Command {
  std::string_view word;
  int (*run)(const Entry&);
};

// The command words, compared exactly with the first argument.
constexpr Command kCommands[] = {
    {"run", runConsole},
    {"install", runInstall},
    {"uninstall", runUninstall},
};

}  // namespace

int serviceMain(std::span<char*> args) {
  platform::restrictLibrarySearch(false);
  auto exePath = platform::executablePath();
  if (!exePath) {
    logLine("Failed to get executable path: " + exePath.error().message());
    return 1;
  }
  Entry entry{*exePath, exePath->parent_path()};
  // When the file cannot be opened the log stays on standard error, without a word about it.
  openLogFile(entry.binDir / "tessaril-svc.log");

  if (args.size() < 2) return runWithoutCommand(entry);
  for (const auto& command : kCommands) {
    if (args[1] == command.word) return command.run(entry);
  }
  printUsage();
  closeLogFile();
  return 1;
}

}  // namespace tessaril

int main(int argc, char** argv) {
  return tessaril::serviceMain({argv, static_cast<std::size_t>(argc)});
}
