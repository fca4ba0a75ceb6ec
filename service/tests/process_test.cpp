/*
 * Checks how an argument list becomes a Windows command line, and how child processes are started,
 * captured and ended, with common POSIX tools as the children. run waits for the child and returns
 * its exit code and output; Process::start returns a handle to poll with running and to end with
 * terminate. Both report a failed start as an error in the result, so the tests check for a value
 * before they use it.
 */
#include "common/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/platform/command_line.h"

namespace tessaril::platform {
namespace {

// Capturing is off unless asked for, so tests that compare output must pass true.
ProcessSpec launch(std::string program, std::vector<std::string> args = {}, bool capture = false) {
  ProcessSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  s.captureOutput = capture;
  return s;
}

TEST(WindowsCommandLine, QuotesAsTheUsualParserExpects) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Quotes appear only around an empty argument or one with a space or tab; a line feed alone does
  // not call for them. Backslashes are doubled only in front of a quote: a\"b has one, which
  // becomes two, plus a third to escape the quote. A trailing backslash is therefore doubled in
  // "C:\Program Files\\", where the closing quote follows, but not in dir\.
  const Case cases[] = {
      {{}, "tasklist"},
      {{"/F", "/IM", "quorlink.exe"}, R"(tasklist /F /IM quorlink.exe)"},
      {{"/FI", "IMAGENAME eq tun2socks.exe", "/NH"},
       R"(tasklist /FI "IMAGENAME eq tun2socks.exe" /NH)"},
      {{""}, R"(tasklist "")"},
      {{" "}, R"(tasklist " ")"},
      {{"\t"}, "tasklist \"\t\""},
      {{R"(a"b)"}, R"(tasklist a\"b)"},
      {{R"(a\b)"}, R"(tasklist a\b)"},
      {{R"(a\\b c)"}, R"(tasklist "a\\b c")"},
      {{R"(a\"b)"}, R"(tasklist a\\\"b)"},
      {{R"(a\\"b)"}, R"(tasklist a\\\\\"b)"},
      {{R"(dir\)"}, R"(tasklist dir\)"},
      {{R"(C:\Program Files\)"}, R"(tasklist "C:\Program Files\\")"},
      {{R"(x y\\)"}, R"(tasklist "x y\\\\")"},
      {{R"(say "hi" now)"}, R"(tasklist "say \"hi\" now")"},
      {{"\""}, R"(tasklist \")"},
      {{"(Get-NetAdapter -Name 'Tessaril' -ErrorAction SilentlyContinue).ifIndex"},
       R"(tasklist "(Get-NetAdapter -Name 'Tessaril' -ErrorAction SilentlyContinue).ifIndex")"},
      {{"a\nb"}, "tasklist a\nb"},
      {{"パスワード"}, "tasklist パスワード"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsCommandLine("tasklist", c.args), c.expected) << testing::PrintToString(c.args);
  }
}

TEST(WindowsCommandLine, ProgramIsQuotedOnlyWhenItHoldsBlanks) {
  // Backslashes within the quoted program path stay single, since none of them stands before a
  // quote.
  EXPECT_EQ(windowsCommandLine(R"(C:\Program Files\Tessaril\quorlink.exe)", {"-f", "x"}),
            R"("C:\Program Files\Tessaril\quorlink.exe" -f x)");
  EXPECT_EQ(windowsCommandLine(R"(C:\Tessaril\tun2socks.exe)", {}), R"(C:\Tessaril\tun2socks.exe)");
}

TEST(Process, RunCapturesOutputAndExitCode) {
  auto r = run(launch("sh", {"-c", "echo out; echo err >&2; exit 3"}, true));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A non-zero exit code is a normal result, not an error of run.
  EXPECT_EQ(r->exitCode, 3);
  // Only standard output is captured; the "err" line must not show up here.
  EXPECT_EQ(r->output, "out\n");
}

TEST(Process, OutputLargerThanThePipeIsReadWhileWaiting) {
  // A million bytes is more than a pipe holds by default. If run waited for the exit before
  // reading, head would block on its write and neither side would move on.
  auto r = run(launch("head", {"-c", "1000000", "/dev/zero"}, true));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output.size(), 1000000u);
}

TEST(Process, StandardInputIsTheNullDevice) {
  // Reading standard input ends at once instead of hanging on the caller's terminal.
  auto r = run(launch("sh", {"-c", "cat; echo done"}, true));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "done\n");
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
  // Symbolic links are resolved first because pwd prints the real directory and the comparison is
  // by text.
  const auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  auto pwd = launch("pwd", {}, true);
  pwd.workingDir = dir;
  auto r = run(pwd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, dir.string() + "\n");
}

TEST(Process, MissingProgramFailsWithThePlatformMessage) {
  // The failure has to come from start itself, not from a child that starts and then exits with a
  // code.
  auto byName = Process::start(launch("no-such-program-tessaril"));
  ASSERT_FALSE(byName.has_value());
  EXPECT_NE(byName.error().message().find("No such file"), std::string::npos)
      << byName.error().message();
  auto byPath = Process::start(launch("/nonexistent/dir/quorlink.exe"));
  ASSERT_FALSE(byPath.has_value());
}

TEST(Process, TerminateEndsARunningChildAtOnce) {
  auto p = Process::start(launch("sleep", {"30"}));
  ASSERT_TRUE(p.has_value());
  EXPECT_GT(p->pid(), 0);
  EXPECT_TRUE(p->running());
  const auto t0 = std::chrono::steady_clock::now();
  // terminate must not return before the end is visible: running is asked right after it, with no
  // polling. The five-second limit lies far below the child's 30 seconds, so merely waiting for
  // sleep to finish would fail.
  ASSERT_TRUE(p->terminate().has_value());
  EXPECT_FALSE(p->running());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The child is gone: a second terminate has nothing left to end.
  EXPECT_FALSE(p->terminate().has_value());
}

TEST(Process, RunningEndsWhenTheChildEndsOnItsOwn) {
  auto p = Process::start(launch("sleep", {"0.2"}));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->running());
  // Nothing here ends the child, so running has to notice the exit by itself. The deadline keeps
  // the loop finite if it never does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(p->running());
}

}  // namespace
}  // namespace tessaril::platform
