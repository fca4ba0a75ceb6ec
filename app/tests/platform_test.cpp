#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include "platform/installed_service.h"
#include "platform/qt/host_lookup.h"
#include "platform/qt/process_runner.h"

using namespace tessaril::app;
using namespace tessaril::app::platform;

namespace {

TEST(InstalledServiceTest, ProgramOfTheManagersBinaryPath) {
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

TEST(ProcessRunnerTest, RealChildGivesExitCodeAndOutput) {
  SystemProcessRunner runner;
  // A console program writing to both streams: the shell, or the Windows tests' child program.
#ifdef TESSARIL_TEST_CHILD
  const QString program = QDir::toNativeSeparators(
      QDir::cleanPath(QCoreApplication::applicationDirPath() + "/" TESSARIL_TEST_CHILD));
  const QStringList arguments = {"say", "SERVICE_NAME: Tessaril\r\n  STATE : 4  RUNNING", "noise",
                                 "3"};
#else
  const QString program = "sh";
  const QStringList arguments = {
      "-c", "printf 'SERVICE_NAME: Tessaril\\r\\n  STATE : 4  RUNNING'; echo noise >&2; exit 3"};
#endif
  const auto done = QCoro::waitFor(runner.run(program, arguments));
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
  for (const QString& address : *ipv4) EXPECT_FALSE(address.contains(':')) << address.toStdString();
  EXPECT_TRUE(ipv4->contains("127.0.0.1"));
}

}  // namespace
