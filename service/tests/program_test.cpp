// Black-box tests of the built program: command line, log file and the fixed control port.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>
#include <thread>
#include <vector>

#include "line_client.h"
#include "temp_dir.h"

namespace tessaril {
namespace {

using namespace std::chrono_literals;
using test::LineClient;
using test::readFile;
using test::TempDir;
using testing::HasSubstr;

// Compared with the whole of standard output, so spacing and the final line feed count. The name
// ends in ".exe" whatever the tested file is called.
const std::string kUsage =
    "Usage: tessaril-svc.exe <command>\n"
    "\n"
    "Commands:\n"
    "  install    Install as Windows service\n"
    "  uninstall  Remove Windows service\n"
    "  run        Run in debug mode (console)\n";

// The port is fixed, so the program under test and a PortHolder compete for the same one.
const asio::ip::tcp::endpoint kControlPort{asio::ip::address_v4::loopback(), 23581};

// The program copied into a program directory of its own, where it keeps its log.
struct ProgramFixture : testing::Test {
  // Holds 127.0.0.1:23581 as another program would.
  struct PortHolder {
    // The acceptor is built on the context, so the context must be declared first and destroyed
    // last. Construction binds and listens, and throws asio::system_error when the port is taken.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, kControlPort};
  };

  // The paths below are derived from the directory, so it must be declared before them.
  TempDir dir;
  std::filesystem::path program = dir.path() / "tessaril-svc";
  std::filesystem::path log = dir.path() / "tessaril-svc.log";
  std::filesystem::path out = dir.path() / "stdout.txt";
  std::filesystem::path err = dir.path() / "stderr.txt";

  // Children started but not yet waited for: start adds them, waitForExit takes them out, and
  // TearDown kills what is left.
  std::vector<pid_t> running;

  void SetUp() override {
    std::filesystem::copy_file(TESSARIL_SVC_PATH, program);
    waitForFreeControlPort();
  }

  // Whatever a failed test left running is ended here.
  void TearDown() override {
    // Waiting after the kill reaps the child and makes sure it no longer holds the control port
    // when the next test begins.
    for (pid_t pid : running) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Other programs on this machine may use the port for a while; the lock only orders our tests.
  static void waitForFreeControlPort() {
    // When the minute runs out this returns without failing; the test then meets the occupied port
    // itself.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        // Being able to hold the port is the proof that it is free. The probe is destroyed on
        // return, which releases the port for the program.
        PortHolder probe;
        return;
      } catch (const asio::system_error&) {
        std::this_thread::sleep_for(200ms);
      }
    }
  }

  pid_t start(std::vector<std::string> args) {
    // By convention the first argument is the program itself; the insert must come before the
    // pointers are taken, as it moves the strings.
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which stay unchanged until the spawn is done.
    // posix_spawn needs the null pointer at the end.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    // Both output files are truncated at each start, so they show the latest run only, unlike the
    // log, which grows from run to run.
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and the pid is meaningful only when that number
    // is 0.
    int failed = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    EXPECT_EQ(failed, 0);
    if (failed == 0) running.push_back(pid);
    return pid;
  }

  // The exit code, or -1 when the program has not ended in time (it is then killed).
  int waitForExit(pid_t pid, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child runs, so the loop ends once the child
    // has been reaped.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;  // TearDown ends it
      std::this_thread::sleep_for(10ms);
    }
    // A reaped pid may be given to another process, so it must leave the list before TearDown
    // sends SIGKILL to what is in it.
    std::erase(running, pid);
    // Follows the shell's convention for a program ended by a signal: SIGINT is 2, which gives
    // 130.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int run(std::vector<std::string> args) { return waitForExit(start(std::move(args))); }

  // Polls the whole file until the text shows up. Callers that include the line feed in the text
  // also know that the line has been written to its end.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readFile(log).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// "2026/12/15 11:30:05 main.cpp:51: [Main] Starting in debug mode"
bool isLogLine(const std::string& line, const std::string& file, const std::string& message) {
  return std::regex_match(
      line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + file + R"(\.cpp:\d+: )" +
                       std::regex_replace(message, std::regex(R"([\[\].])"), R"(\$&)")));
}

// A final line feed adds no empty entry, so the size is the number of lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

TEST_F(ProgramFixture, PrintsUsageForNoOrAnUnknownCommand) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  // Commands are matched with regard to case and in full, and only the first argument decides:
  // "help run" is as unknown as "RUN". Giving no command prints the same usage but counts as
  // success.
  for (const auto& c : {Case{{}, 0}, Case{{"RUN"}, 1}, Case{{"Install"}, 1}, Case{{"uninstal"}, 1},
                        Case{{"help", "run"}, 1}}) {
    EXPECT_EQ(run(c.args), c.exitCode) << testing::PrintToString(c.args);
    EXPECT_EQ(readFile(out), kUsage) << testing::PrintToString(c.args);
  }
}

TEST_F(ProgramFixture, RunServesTheControlPortAndLogsInItsFormat) {
  // Arguments after the command are ignored.
  pid_t pid = start({"run", "ignored", "arguments"});
  ASSERT_TRUE(waitForLog("[Server] Listening on 127.0.0.1:23581\n"));
  // Kept outside the block because the client's port is still needed once the client is gone; the
  // end of the block closes the connection and so causes the disconnect line.
  std::string us;
  {
    LineClient client(kControlPort);
    us = "127.0.0.1:" + std::to_string(client.localPort());
    client.send(R"({"type":"status","id":"s"})"
                "\n");
    EXPECT_EQ(client.readLine(),
              R"({"type":"response","id":"s","success":true,"vpn_state":"disconnected"})");
  }
  // The interrupt may only be sent after this line is in the log, or the program could end before
  // writing it.
  ASSERT_TRUE(waitForLog("[Server] Client disconnected: " + us + "\n"));
  ::kill(pid, SIGINT);
  EXPECT_EQ(waitForExit(pid), 128 + SIGINT);

  EXPECT_EQ(readFile(out), "Running in debug mode (press Ctrl+C to stop)...\n");
  // Other programs on this machine may knock on the port too; their lines are allowed.
  auto logged = lines(readFile(log));
  // Starting, listening, connected and disconnected are the least there can be. The first two have
  // fixed places because no client can connect before the port listens; the others are searched
  // for anywhere.
  ASSERT_GE(logged.size(), 4u) << readFile(log);
  EXPECT_TRUE(isLogLine(logged[0], "main", "[Main] Starting in debug mode")) << logged[0];
  EXPECT_TRUE(isLogLine(logged[1], "server", "[Server] Listening on 127.0.0.1:23581"));
  const std::regex anyLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \w+\.cpp:\d+: .*)");
  for (const auto& line : logged) EXPECT_TRUE(std::regex_match(line, anyLogLine)) << line;
  auto has = [&](const std::string& message) {
    return std::ranges::any_of(logged, [&](auto& l) { return isLogLine(l, "server", message); });
  };
  EXPECT_TRUE(has("[Server] Client connected: " + us));
  EXPECT_TRUE(has("[Server] Client disconnected: " + us));
}

TEST_F(ProgramFixture, PortInUseEndsWithServerFailedAndRunsAppendToTheLog) {
  PortHolder holder;
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(run({"run"}), 1);
    auto logged = lines(readFile(log));
    // Each run writes two lines, the start and the failure, so the log holds 2 and then 4. A log
    // truncated at the start would fail in the second round.
    ASSERT_EQ(logged.size(), 2u * round) << readFile(log);
    EXPECT_TRUE(isLogLine(logged.back(), "main",
                          "Server failed: listen 127.0.0.1:23581: Address already in use"))
        << logged.back();
  }
}

TEST_F(ProgramFixture, LogsToStandardErrorWhenTheLogFileCannotBeOpened) {
  // This also stops root, whom file permissions would not keep from opening the log.
  std::filesystem::create_directory(log);  // a directory where the file should be
  // With the port taken the program ends by itself, so run can wait for it.
  PortHolder holder;
  EXPECT_EQ(run({"run"}), 1);
  auto logged = lines(readFile(err));
  ASSERT_EQ(logged.size(), 2u) << readFile(err);
  EXPECT_TRUE(isLogLine(logged[0], "main", "[Main] Starting in debug mode"));
  EXPECT_THAT(logged[1], HasSubstr("Server failed: listen 127.0.0.1:23581: "));
}

}  // namespace
}  // namespace tessaril
