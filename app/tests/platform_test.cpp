/*
 * Checks the parts of the app that touch the operating system. Two of the tests are pure tables:
 * cutting the program out of a service's command line, and deciding what a point in the frameless
 * window means. The other two use the real system, starting a child process and asking the
 * resolver for localhost, and run the event loop until the answer is there. Both return a result
 * that holds either a value or an error.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include "platform/installed_service.h"
#include "platform/qt/host_lookup.h"
#include "platform/qt/process_runner.h"
#include "platform/window_frame.h"

using namespace tessaril::app;
using namespace tessaril::app::platform;

namespace {

TEST(InstalledServiceTest, ProgramOfTheManagersBinaryPath) {
  // A quoted path ends at its closing quote, so spaces inside it survive; an unquoted one is cut
  // before its argument. The empty path stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {R"("C:\Program Files\Tessaril VPN\bin\tessaril-svc.exe")",
       R"(C:\Program Files\Tessaril VPN\bin\tessaril-svc.exe)"},
      {R"("C:\a b\svc.exe" -k arg)", R"(C:\a b\svc.exe)"},
      {R"(C:\Tessaril\tessaril-svc.exe)", R"(C:\Tessaril\tessaril-svc.exe)"},
      {R"(C:\Tessaril\tessaril-svc.exe run)", R"(C:\Tessaril\tessaril-svc.exe)"},
      {"", ""},
  };
  for (const auto& [binaryPath, program] : cases) {
    EXPECT_EQ(tessaril::app::platform::programOfBinaryPath(binaryPath), program) << binaryPath;
  }
}

// A 420 × 680 window whose title bar (40 high) holds a theme button and the window buttons, the
// middle one maximising.
TEST(WindowFrameTest, HitTestOfTheFramelessWindow) {
  FrameLayout bar;
  bar.captions = {{0, 0, 420, 40}};
  // Controls are holes in the title bar: a point on them belongs to the client area, so the button
  // gets the click instead of a window drag.
  bar.controls = {{12, 4, 44, 36}, {282, 0, 420, 40}};
  // Lies inside the second control and takes precedence over it: x = 350 is the maximise button,
  // while x = 300, in the same control, is client.
  bar.maximizeButton = {328, 0, 374, 40};
  // With a width of 420 the right edge begins at 420 - 5 = 415, and on the left x = 5 is already
  // inside.
  bar.grip = 5;
  FrameLayout fixed = bar;
  fixed.grip = 0;
  const FrameLayout noBar;
  struct Case {
    const char* what;
    // Held by reference, so the layouts must outlive the table.
    const FrameLayout& layout;
    int x, y;
    bool maximized;
    FrameHit hit;
  };
  // Edges win over the title bar and the buttons, and where two edges meet the corner wins. A
  // maximised window or a grip of 0 has no edges, so the same points fall through to the title bar
  // or the client area.
  const Case cases[] = {
      {"title bar", bar, 200, 20, false, FrameHit::caption},
      {"theme button", bar, 20, 20, false, FrameHit::client},
      {"minimise button", bar, 300, 20, false, FrameHit::client},
      {"maximise button", bar, 350, 20, false, FrameHit::maximizeButton},
      {"body", bar, 200, 300, false, FrameHit::client},
      {"left edge", bar, 2, 300, false, FrameHit::left},
      {"right edge", bar, 417, 300, false, FrameHit::right},
      {"top edge over the title bar", bar, 200, 2, false, FrameHit::top},
      {"bottom edge", bar, 200, 678, false, FrameHit::bottom},
      {"top left", bar, 2, 2, false, FrameHit::topLeft},
      {"top right, over the close button", bar, 418, 2, false, FrameHit::topRight},
      {"bottom left", bar, 0, 679, false, FrameHit::bottomLeft},
      {"bottom right", bar, 415, 675, false, FrameHit::bottomRight},
      {"just inside the grip", bar, 5, 300, false, FrameHit::client},
      {"maximised: no edges", bar, 2, 300, true, FrameHit::client},
      {"maximised: the title bar's top", bar, 200, 2, true, FrameHit::caption},
      {"fixed size: no edges", fixed, 2, 300, false, FrameHit::client},
      {"fixed size: the title bar's corner", fixed, 1, 1, false, FrameHit::caption},
      {"no title bar", noBar, 200, 20, false, FrameHit::client},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frameHitAt(c.layout, c.x, c.y, 420, 680, c.maximized), c.hit) << c.what;
  }
}

TEST(ProcessRunnerTest, RealChildGivesExitCodeAndOutput) {
  SystemProcessRunner runner;
  // A console program writing to both streams: the shell, or the Windows tests' child program.
#ifdef TESSARIL_TEST_CHILD
  const QString program = QDir::toNativeSeparators(
      QDir::cleanPath(QCoreApplication::applicationDirPath() + "/" TESSARIL_TEST_CHILD));
  // The last argument is the exit code expected below.
  const QStringList arguments = {"say", "SERVICE_NAME: Tessaril\r\n  STATE : 4  RUNNING", "noise",
                                 "3"};
#else
  const QString program = "sh";
  // The doubled backslashes leave \r\n for printf to turn into line-end bytes. The noise goes to
  // the error stream and must not show up in the captured output.
  const QStringList arguments = {
      "-c", "printf 'SERVICE_NAME: Tessaril\\r\\n  STATE : 4  RUNNING'; echo noise >&2; exit 3"};
#endif
  const auto done = QCoro::waitFor(runner.run(program, arguments));
  // Exit code 3 still counts as a successful run: the result is an error when the program could
  // not be started, as in the second half of the test.
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exitCode, 3);
  EXPECT_EQ(done->standardOutput, "SERVICE_NAME: Tessaril\r\n  STATE : 4  RUNNING");

  const auto missing = QCoro::waitFor(runner.run("tessaril-no-such-program", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FailureKind::platform);
  EXPECT_FALSE(missing.error().displayText().isEmpty());
}

TEST(HostLookupTest, SystemResolverReadsTheHostsFile) {
  const auto ipv4 = QCoro::waitFor(lookupHost("localhost", AddressFamily::ipv4Only));
  ASSERT_TRUE(ipv4);
  ASSERT_FALSE(ipv4->isEmpty());
  // IPv6 addresses are written with colons, so a colon here would mean the family was ignored.
  for (const QString& address : *ipv4) EXPECT_FALSE(address.contains(':')) << address.toStdString();
  EXPECT_TRUE(ipv4->contains("127.0.0.1"));
}

}  // namespace
