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
  const auto network = followNetworkChanges(vpn);
  Server server(vpn, clients);
  if (auto started = server.Start(); !started) {
    logLine("Server failed: " + started.error().message());
    return 1;
  }
  vpn.RemoveLeftovers();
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
  // Runs elevated, from wherever the user unpacked the program: its log goes into the install
  // folder, which only administrators may change, never into a folder the user may write.
  bool elevated = false;
};

// The command words, compared exactly with the first argument.
constexpr Command kCommands[] = {
    {"run", runConsole},
    {"install", runInstall, true},
    {"uninstall", runUninstall, true},
};

// The install folder's log, the folder made first if need be; standard error when there is no
// such folder (off Windows) or it cannot be made.
void logIntoInstallFolder() {
  const auto folder = platform::serviceInstallDirectory();
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  openLogFile(folder / "tessaril-svc.log");
}

}  // namespace

int serviceMain(std::span<char*> args) {
  platform::restrictLibrarySearch(false);
  auto exePath = platform::executablePath();
  if (!exePath) {
    logLine("Failed to get executable path: " + exePath.error().message());
    return 1;
  }
  Entry entry{*exePath, exePath->parent_path()};
  const Command* command = nullptr;
  for (const auto& known : kCommands) {
    if (args.size() >= 2 && args[1] == known.word) command = &known;
  }
  // When the file cannot be opened the log stays on standard error, without a word about it.
  if (command && command->elevated) {
    logIntoInstallFolder();
  } else {
    openLogFile(entry.binDir / "tessaril-svc.log");
  }

  if (args.size() < 2) return runWithoutCommand(entry);
  if (command) return command->run(entry);
  printUsage();
  closeLogFile();
  return 1;
}

}  // namespace tessaril

int main(int argc, char** argv) {
  return tessaril::serviceMain({argv, static_cast<std::size_t>(argc)});
}
