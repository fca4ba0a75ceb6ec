#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <optional>

#include "services/service_installer.h"
#include "test_support.h"

using namespace tessaril::app;
using namespace tessaril::app::testing;
using platform::ProcessResult;

namespace {

const QString kPs = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
const QString kSd =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPDTLOCRRC;;;IU)"
    "(A;;RPWPCR;;;BU)";

TEST(InstallerScriptTest, ScriptsByteForByte) {
  EXPECT_EQ(ServiceInstaller::installScript("C:\\Program Files\\Tessaril\\tessaril-svc.exe"),
            "& 'C:\\Program Files\\Tessaril\\tessaril-svc.exe' install\n"
            "sc.exe sdset Tessaril '" +
                kSd +
                "'\n"
                "sc.exe start Tessaril\n");
  EXPECT_EQ(ServiceInstaller::uninstallScript("C:\\Program Files\\Tessaril\\tessaril-svc.exe"),
            "& 'C:\\Program Files\\Tessaril\\tessaril-svc.exe' uninstall");
  EXPECT_EQ(ServiceInstaller::elevatedCommand(
                kPs, "C:\\Users\\ann\\AppData\\Local\\Temp\\tessaril-setup.ps1"),
            "Start-Process -FilePath '" + kPs +
                "' -ArgumentList '-NoProfile','-ExecutionPolicy','Bypass','-File',"
                "'\"C:\\Users\\ann\\AppData\\Local\\Temp\\tessaril-setup.ps1\"' -Verb RunAs -Wait "
                "-WindowStyle Hidden");
}

TEST(InstallerScriptTest, HostilePathsStayLiteral) {
  // Inside single quotes PowerShell expands nothing; a quote is written twice.
  struct Case {
    QString path;
    QString literal;
  };
  const Case cases[] = {
      {"C:\\$(Remove-Item C:\\ -Recurse)\\tessaril-svc.exe",
       "'C:\\$(Remove-Item C:\\ -Recurse)\\tessaril-svc.exe'"},
      {"C:\\a`b\\$env:TEMP\\x.exe", "'C:\\a`b\\$env:TEMP\\x.exe'"},
      {"C:\\O'Brien\\x.exe", "'C:\\O''Brien\\x.exe'"},
      {"C:\\'; calc; '\\x.exe", "'C:\\''; calc; ''\\x.exe'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceInstaller::powershellLiteral(c.path), c.literal);
    EXPECT_TRUE(
        ServiceInstaller::installScript(c.path).startsWith("& " + c.literal + " install\n"));
    EXPECT_EQ(ServiceInstaller::uninstallScript(c.path), "& " + c.literal + " uninstall");
  }
  EXPECT_TRUE(
      ServiceInstaller::elevatedCommand(kPs, "C:\\Users\\O'Brien $x\\Temp\\tessaril-setup.ps1")
          .contains(",'\"C:\\Users\\O''Brien $x\\Temp\\tessaril-setup.ps1\"' -Verb RunAs"));
}

// A temporary tree app/a1/…/a9 with the app in the deepest folder.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    QString path = root.path();
    for (int i = 1; i <= 9; ++i) path += QString("/a%1").arg(i);
    QDir().mkpath(path);
    appDir = QDir(path).canonicalPath();
    QDir().mkpath(temp.path());
  }
  QString ancestor(int levels) const {
    QDir dir(appDir);
    for (int i = 0; i < levels; ++i) dir.cdUp();
    return dir.path();
  }
  QString placeExe(const QString& dir) {
    QDir().mkpath(dir);
    QFile file(dir + "/tessaril-svc.exe");
    file.open(QIODevice::WriteOnly);
    return dir + "/tessaril-svc.exe";
  }
  ServiceInstaller make() {
    return ServiceInstaller({appDir, temp.path(), kPs, &runner, std::chrono::milliseconds(1)});
  }
  int count(const QString& program, const QString& first) const {
    int n = 0;
    for (const auto& call : runner.calls)
      n += call.program == program && call.arguments.value(0) == first;
    return n;
  }

  QTemporaryDir root;
  QTemporaryDir temp;
  QString appDir;
  // Scriptable world: sc answers from these fields, powershell records the script it was given.
  int scStartExit = 0;
  bool installed = true;
  int runningAfterQueries = -1;  // -1: never running
  int queries = 0;
  QStringList scripts;
  FakeProcessRunner runner{[this](const FakeProcessRunner::Call& call) -> Expected<ProcessResult> {
    if (call.program == kPs) {
      QFile script(temp.path() + "/tessaril-setup.ps1");
      script.open(QIODevice::ReadOnly);
      const QByteArray bytes = script.readAll();
      EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));  // UTF-8 that Windows PowerShell reads as such
      scripts.append(QString::fromUtf8(bytes.mid(3)));
      return ProcessResult{1, {}};
    }
    if (call.arguments.value(0) == "start") return ProcessResult{scStartExit, {}};
    ++queries;
    if (!installed) return ProcessResult{1060, "RUNNING? no: FAILED 1060"};
    const bool running = runningAfterQueries >= 0 && queries > runningAfterQueries;
    return ProcessResult{0, running ? "STATE : 4  RUNNING" : "STATE : 1  STOPPED"};
  }};
};

TEST_F(InstallerTest, UpwardSearchFindsBinUpToTheSeventhAncestor) {
  struct Case {
    int levels;  // -1: beside the app
    bool found;
  };
  for (const Case c :
       {Case{-1, true}, Case{0, true}, Case{2, true}, Case{7, true}, Case{8, false}}) {
    QTemporaryDir fresh;  // each case in its own tree
    QString path = fresh.path();
    for (int i = 1; i <= 9; ++i) path += QString("/a%1").arg(i);
    QDir().mkpath(path);
    appDir = QDir(path).canonicalPath();
    const QString exe = c.levels < 0 ? placeExe(appDir) : placeExe(ancestor(c.levels) + "/bin");
    auto installer = make();
    EXPECT_EQ(installer._svcExePath(),
              QDir::toNativeSeparators(c.found ? exe : appDir + "/tessaril-svc.exe"))
        << c.levels;
    runner.calls.clear();
    const auto result = QCoro::waitFor(installer.install());
    ASSERT_TRUE(result);
    if (!c.found) {
      EXPECT_FALSE(*result);
      EXPECT_TRUE(runner.calls.isEmpty());  // no prompt without a binary
    }
  }
}

TEST_F(InstallerTest, InstallRunsTheScriptElevatedAndPolls) {
  const QString exe = placeExe(ancestor(1) + "/bin");
  runningAfterQueries = 3;
  auto installer = make();
  EXPECT_EQ(QCoro::waitFor(installer.install()), true);
  ASSERT_EQ(scripts.size(), 1);
  QString windowsPath = exe;
  windowsPath.replace('/', '\\');
  EXPECT_EQ(scripts[0], ServiceInstaller::installScript(windowsPath));
  EXPECT_EQ(queries, 4);
  const auto& outer = runner.calls.first();
  EXPECT_EQ(outer.arguments,
            (QStringList{"-NoProfile", "-Command",
                         ServiceInstaller::elevatedCommand(
                             kPs, QDir::toNativeSeparators(temp.path() + "/tessaril-setup.ps1"))}));
  EXPECT_FALSE(QFile::exists(temp.path() + "/tessaril-setup.ps1"));  // removed afterwards
}

TEST_F(InstallerTest, NonAsciiPathReachesTheScriptIntact) {
  const QString exe = placeExe(ancestor(1) + QString::fromUtf8("/田中 $(x) O'Brien/bin"));
  appDir = QFileInfo(exe).absolutePath() + "/..";
  runningAfterQueries = 0;
  auto installer = make();
  EXPECT_EQ(QCoro::waitFor(installer.install()), true);
  ASSERT_EQ(scripts.size(), 1);
  QString windowsPath = installer._svcExePath();
  windowsPath.replace('/', '\\');
  EXPECT_EQ(scripts[0], ServiceInstaller::installScript(windowsPath));
  EXPECT_TRUE(scripts[0].startsWith(QString::fromUtf8("& '") + windowsPath.replace("'", "''") +
                                    "' install\n"));
  EXPECT_TRUE(scripts[0].contains(QString::fromUtf8("田中 $(x) O''Brien")));
}

TEST_F(InstallerTest, InstallCountsAnInstalledButStoppedServiceAfterTenPolls) {
  placeExe(appDir);
  auto installer = make();
  EXPECT_EQ(QCoro::waitFor(installer.install()), true);
  EXPECT_EQ(queries, 10 + 1);  // ten polls, then whether it is installed
  installed = false;
  queries = 0;
  EXPECT_EQ(QCoro::waitFor(installer.install()), false);
}

TEST_F(InstallerTest, StartPaths) {
  auto installer = make();
  // Accepted by sc: still polls until running.
  runningAfterQueries = 1;
  EXPECT_EQ(QCoro::waitFor(installer.start()), true);
  EXPECT_EQ(queries, 2);
  EXPECT_TRUE(scripts.isEmpty());

  // Refused because it already runs: no elevation.
  scStartExit = 1056;
  queries = 0;
  runningAfterQueries = 0;
  EXPECT_EQ(QCoro::waitFor(installer.start()), true);
  EXPECT_EQ(queries, 1);
  EXPECT_TRUE(scripts.isEmpty());

  // Refused (access denied): one elevated start, then ten polls.
  scStartExit = 5;
  queries = 0;
  runningAfterQueries = -1;
  EXPECT_EQ(QCoro::waitFor(installer.start()), false);
  EXPECT_EQ(scripts, QStringList{"sc.exe start Tessaril"});
  EXPECT_EQ(queries, 1 + 10);
}

TEST_F(InstallerTest, QueriesReadExitCodeAndRunningWord) {
  auto installer = make();
  installed = false;  // exit code non-zero even though the text says RUNNING
  EXPECT_EQ(QCoro::waitFor(installer.isRunning()), false);
  EXPECT_EQ(QCoro::waitFor(installer.isInstalled()), false);
  EXPECT_EQ(QCoro::waitFor(installer.ensureReady()), false);
  EXPECT_EQ(count("sc", "start"), 0);  // not installed: nothing attempted

  installed = true;
  runningAfterQueries = 0;
  EXPECT_EQ(QCoro::waitFor(installer.ensureReady()), true);
  EXPECT_EQ(count("sc", "start"), 0);
}

TEST_F(InstallerTest, UninstallReportsWhetherTheServiceIsGone) {
  const QString exe = placeExe(appDir);
  auto installer = make();
  installed = false;
  EXPECT_EQ(QCoro::waitFor(installer.uninstall()), true);
  QString windowsPath = exe;
  windowsPath.replace('/', '\\');
  EXPECT_EQ(scripts, QStringList{ServiceInstaller::uninstallScript(windowsPath)});
}

TEST_F(InstallerTest, ProcessThatCannotStartIsAFailure) {
  FakeProcessRunner broken([](const FakeProcessRunner::Call&) -> Expected<ProcessResult> {
    return fail(Failure::platform("No such file or directory"));
  });
  ServiceInstaller installer({appDir, temp.path(), kPs, &broken, std::chrono::milliseconds(1)});
  const auto result = QCoro::waitFor(installer.isRunning());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().displayText(), "No such file or directory");
}

}  // namespace

namespace {

TEST_F(InstallerTest, AnOperationOutlivesItsInstaller) {
  runningAfterQueries = 1;
  std::optional<ServiceInstaller> installer(make());
  auto task = installer->start();  // sc start accepted; now waiting for its first poll
  // Another installer in the same place: reading the deleted one would read this one.
  FakeProcessRunner other{[](const FakeProcessRunner::Call&) -> Expected<ProcessResult> {
    return ProcessResult{1060, {}};
  }};
  installer.reset();
  installer.emplace(ServiceInstallerOptions{appDir, temp.path(), kPs, &other, 1ms});
  const auto started = QCoro::waitFor(task);
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started);
  EXPECT_TRUE(other.calls.isEmpty());
}

}  // namespace
