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
const QString kInstallDir = "C:\\Program Files\\Tessaril VPN\\bin";

// The script an elevated command carries, decoded as PowerShell decodes "-EncodedCommand".
QString decodedScript(const QString& command) {
  const QString marker = "'-EncodedCommand','";
  const auto from = command.indexOf(marker);
  if (from < 0) return "<no encoded command>";
  const auto begin = from + marker.size();
  const QByteArray bytes =
      QByteArray::fromBase64(command.mid(begin, command.indexOf('\'', begin) - begin).toLatin1(),
                             QByteArray::AbortOnBase64DecodingErrors);
  if (bytes.size() % 2 != 0) return "<odd byte count>";
  QString text;
  for (qsizetype i = 0; i < bytes.size(); i += 2) {
    text.append(QChar(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8))));
  }
  return text;
}

TEST(InstallerScriptTest, ScriptsByteForByte) {
#ifdef _WIN32
  EXPECT_TRUE(ServiceInstaller::startScript().startsWith("& '"));
  EXPECT_TRUE(ServiceInstaller::startScript().endsWith("\\system32\\sc.exe' start Tessaril",
                                                       Qt::CaseInsensitive));
#else
  EXPECT_EQ(ServiceInstaller::startScript(), "& 'sc' start Tessaril");
#endif
  EXPECT_EQ(ServiceInstaller::installScript("C:\\Users\\ann\\Tessaril\\bin\\tessaril-svc.exe"),
            "& 'C:\\Users\\ann\\Tessaril\\bin\\tessaril-svc.exe' install\n" +
                ServiceInstaller::startScript() + "\n");
  EXPECT_EQ(ServiceInstaller::uninstallScript(kInstallDir + "\\tessaril-svc.exe"),
            "& '" + kInstallDir + "\\tessaril-svc.exe' uninstall");
  EXPECT_EQ(
      ServiceInstaller::uninstallScript(kInstallDir + "\\tessaril-svc.exe", kInstallDir),
      "& '" + kInstallDir +
          "\\tessaril-svc.exe' uninstall\n"
          "foreach ($i in 1..10) { Remove-Item -LiteralPath '" +
          kInstallDir +
          "' -Recurse -Force -ErrorAction SilentlyContinue; if (-not (Test-Path -LiteralPath '" +
          kInstallDir + "')) { break }; Start-Sleep -Seconds 1 }\n");
  // "sc.exe start Tessaril" as UTF-16LE in Base64.
  EXPECT_EQ(ServiceInstaller::elevatedCommand(kPs, "sc.exe start Tessaril"),
            "Start-Process -FilePath '" + kPs +
                "' -ArgumentList '-NoProfile','-EncodedCommand',"
                "'cwBjAC4AZQB4AGUAIABzAHQAYQByAHQAIABUAGUAcwBzAGEAcgBpAGwA' -Verb RunAs -Wait "
                "-WindowStyle Hidden");
}

TEST(InstallerScriptTest, HostilePathsStayLiteralAndSurviveTheEncoding) {
  // Inside single quotes PowerShell expands nothing; each of the five quotes that would end the
  // literal is written twice.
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
      {u"C:\\Users\\D\u2019Angelo\\x.exe"_qs, u"'C:\\Users\\D\u2019\u2019Angelo\\x.exe'"_qs},
      {u"C:\\\u2018a\u2019\u201Ab\u201B\\x.exe"_qs,
       u"'C:\\\u2018\u2018a\u2019\u2019\u201A\u201Ab\u201B\u201B\\x.exe'"_qs},
      {u"C:\\\u2019; calc; \u2018\\x.exe"_qs, u"'C:\\\u2019\u2019; calc; \u2018\u2018\\x.exe'"_qs},
      {u"C:\\Users\\山田 太郎\\Tessaril VPN\\😀\\x.exe"_qs,
       u"'C:\\Users\\山田 太郎\\Tessaril VPN\\😀\\x.exe'"_qs},
      // Neighbours of the quotes are left as they are.
      {u"C:\\\u2017\u201C\u201D\\x.exe"_qs, u"'C:\\\u2017\u201C\u201D\\x.exe'"_qs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceInstaller::powershellLiteral(c.path), c.literal) << c.path.toStdString();
    const QString install = ServiceInstaller::installScript(c.path);
    EXPECT_EQ(install, "& " + c.literal + " install\n" + ServiceInstaller::startScript() + "\n");
    EXPECT_EQ(ServiceInstaller::uninstallScript(c.path), "& " + c.literal + " uninstall");
    EXPECT_TRUE(ServiceInstaller::uninstallScript(c.path, c.path)
                    .contains("Remove-Item -LiteralPath " + c.literal + " -Recurse"));
    const QString command = ServiceInstaller::elevatedCommand(c.path, install);
    EXPECT_TRUE(command.startsWith("Start-Process -FilePath " + c.literal + " -ArgumentList"));
    EXPECT_EQ(decodedScript(command), install) << c.path.toStdString();
  }
}

TEST(InstallerScriptTest, TheElevatedCommandLineStaysFarBelowTheWindowsLimit) {
  // CreateProcess takes at most 32767 characters. The longest script is the uninstall one with
  // its folder; with a path of MAX_PATH (260) characters the outer command line, which carries
  // the encoded script, stays near 4 000 characters.
  const QString path = "C:\\" + QString(250, 'a') + "\\x.exe";
  const QString script = ServiceInstaller::uninstallScript(path, path);
  const QString outer =
      kPs + " -NoProfile -Command \"" + ServiceInstaller::elevatedCommand(kPs, script) + "\"";
  EXPECT_LT(outer.size(), 4500);
  EXPECT_EQ(decodedScript(outer), script);
}

// A temporary tree app/a1/…/a9 with the app in the deepest folder.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    QString path = root.path();
    for (int i = 1; i <= 9; ++i) path += QString("/a%1").arg(i);
    QDir().mkpath(path);
    appDir = QDir(path).canonicalPath();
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
    registered.reset();
    strangers.reset();
    ServiceInstallerOptions options{appDir, kPs, &registeredProgram, kInstallDir, &runner, 1ms};
    options.whoElseCanChange = [](const QString&) { return strangers; };
    return ServiceInstaller(options);
  }
  // What the service manager answers for the program of the service.
  static inline std::optional<QString> registered;
  static Expected<std::optional<QString>> registeredProgram() { return registered; }
  // What the install folder's access list answers.
  static inline std::optional<QString> strangers;
  int count(const QString& program, const QString& first) const {
    int n = 0;
    for (const auto& call : runner.calls)
      n += call.program == program && call.arguments.value(0) == first;
    return n;
  }

  QTemporaryDir root;
  QString appDir;
  // Scriptable world: sc answers from these fields, powershell records the script it was given.
  int scStartExit = 0;
  bool installed = true;
  int runningAfterQueries = -1;  // -1: never running
  int queries = 0;
  QStringList scripts;
  FakeProcessRunner runner{[this](const FakeProcessRunner::Call& call) -> Expected<ProcessResult> {
    if (call.program == kPs) {
      EXPECT_EQ(call.arguments.mid(0, 2), (QStringList{"-NoProfile", "-Command"}));
      scripts.append(decodedScript(call.arguments.value(2)));
      return ProcessResult{1, {}};
    }
    if (call.arguments.value(0) == "start") return ProcessResult{scStartExit, {}};
    ++queries;
    if (!installed) return ProcessResult{1060, "RUNNING? no: FAILED 1060"};
    const bool running = runningAfterQueries >= 0 && queries > runningAfterQueries;
    return ProcessResult{0, running ? "STATE : 4  RUNNING" : "STATE : 1  STOPPED"};
  }};
};

// Only the app's own folder and its "bin": any user may create a "bin" folder higher up (C:\bin),
// and the program found is run elevated.
TEST_F(InstallerTest, TheServiceProgramIsLookedForBesideTheAppAndInItsBinOnly) {
  struct Case {
    int levels;  // -1: beside the app; else in the "bin" folder of the app's folder or one above
    bool found;
  };
  for (const Case c : {Case{-1, true}, Case{0, true}, Case{1, false}, Case{7, false}}) {
    QTemporaryDir fresh;  // each case in its own tree
    QString path = fresh.path();
    for (int i = 1; i <= 9; ++i) path += QString("/a%1").arg(i);
    QDir().mkpath(path);
    appDir = QDir(path).canonicalPath();
    const QString exe = c.levels < 0 ? placeExe(appDir) : placeExe(ancestor(c.levels) + "/bin");
    auto installer = make();
    EXPECT_EQ(installer.svcExePath(),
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
  const QString exe = placeExe(appDir + "/bin");
  runningAfterQueries = 3;
  auto installer = make();
  EXPECT_EQ(QCoro::waitFor(installer.install()), true);
  ASSERT_EQ(scripts.size(), 1);
  QString windowsPath = exe;
  windowsPath.replace('/', '\\');
  EXPECT_EQ(scripts[0], ServiceInstaller::installScript(windowsPath));
  EXPECT_EQ(queries, 4);
  const auto& outer = runner.calls.first();
  EXPECT_EQ(outer.arguments, (QStringList{"-NoProfile", "-Command",
                                          ServiceInstaller::elevatedCommand(kPs, scripts[0])}));
}

TEST_F(InstallerTest, NonAsciiPathReachesTheScriptIntact) {
  const QString exe = placeExe(ancestor(1) + QString::fromUtf8("/田中 $(x) O'Brien/bin"));
  appDir = QFileInfo(exe).absolutePath() + "/..";
  runningAfterQueries = 0;
  auto installer = make();
  EXPECT_EQ(QCoro::waitFor(installer.install()), true);
  ASSERT_EQ(scripts.size(), 1);
  QString windowsPath = installer.svcExePath();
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
  EXPECT_EQ(scripts, QStringList{ServiceInstaller::startScript()});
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

// A running service is ready only when its program lies in the install folder and only the
// administrators can change that folder; otherwise the gate installs it again.
TEST_F(InstallerTest, AServiceRunningFromAFolderOthersMayChangeIsNotReady) {
  struct Case {
    const char* what;
    std::optional<QString> registered;
    std::optional<QString> strangers;
    bool ready;
  };
  const Case cases[] = {
      {"nothing registered (the simulated world)", std::nullopt, std::nullopt, true},
      {"in the install folder", kInstallDir + "\\tessaril-svc.exe", std::nullopt, true},
      {"letter case differs", "c:\\program files\\tessaril vpn\\bin\\tessaril-svc.exe",
       std::nullopt, true},
      {"left in a download folder by an older version",
       QString("C:\\Users\\ann\\Downloads\\tessaril\\bin\\tessaril-svc.exe"), std::nullopt, false},
      {"in a folder with the install folder's name inside it",
       kInstallDir + "\\sub\\tessaril-svc.exe", std::nullopt, false},
      {"the install folder opened to users", kInstallDir + "\\tessaril-svc.exe",
       QString("S-1-5-32-545 may change it"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto installer = make();
    registered = c.registered;
    strangers = c.strangers;
    runningAfterQueries = 0;
    queries = 0;
    EXPECT_EQ(QCoro::waitFor(installer.ensureReady()), c.ready);
    EXPECT_TRUE(scripts.isEmpty());  // the gate decides about the prompt
  }
}

TEST_F(InstallerTest, UninstallRunsTheRegisteredProgramAndRemovesOnlyTheInstallFolder) {
  const QString own = placeExe(appDir);
  const QString ownWindows = QString(own).replace('/', '\\');
  const QString inFolder = kInstallDir + "\\tessaril-svc.exe";
  struct Case {
    const char* what;
    std::optional<QString> registered;
    QString appDirectory;  // empty: the tree's
    QString script;
  };
  const Case cases[] = {
      {"installed copy, app elsewhere",
       inFolder,
       {},
       ServiceInstaller::uninstallScript(inFolder, kInstallDir)},
      {"letter case of the folder differs",
       "c:\\program files\\tessaril vpn\\BIN\\tessaril-svc.exe",
       {},
       ServiceInstaller::uninstallScript("c:\\program files\\tessaril vpn\\BIN\\tessaril-svc.exe",
                                         "c:\\program files\\tessaril vpn\\BIN")},
      // A per-machine setup put the app beside the install folder: its files stay.
      {"the app's own service is the installed one", inFolder, "C:/Program Files/Tessaril VPN/bin",
       ServiceInstaller::uninstallScript(inFolder)},
      // Registered by an older version from a folder of the user's: that folder is not ours.
      {"registered elsewhere",
       QString("D:\\Downloads\\tessaril\\bin\\tessaril-svc.exe"),
       {},
       ServiceInstaller::uninstallScript("D:\\Downloads\\tessaril\\bin\\tessaril-svc.exe")},
      {"nothing registered", std::nullopt, {}, ServiceInstaller::uninstallScript(ownWindows)},
  };
  for (const auto& c : cases) {
    scripts.clear();
    const QString tree = appDir;
    if (!c.appDirectory.isEmpty()) appDir = c.appDirectory;
    auto installer = make();
    appDir = tree;
    registered = c.registered;
    this->installed = false;
    EXPECT_EQ(QCoro::waitFor(installer.uninstall()), true) << c.what;
    EXPECT_EQ(scripts, QStringList{c.script}) << c.what;
  }
}

TEST_F(InstallerTest, ProcessThatCannotStartIsAFailure) {
  FakeProcessRunner broken([](const FakeProcessRunner::Call&) -> Expected<ProcessResult> {
    return fail(Failure::platform("No such file or directory"));
  });
  ServiceInstaller installer({appDir, kPs, &registeredProgram, kInstallDir, &broken, 1ms});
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
  installer.emplace(
      ServiceInstallerOptions{appDir, kPs, &registeredProgram, kInstallDir, &other, 1ms});
  const auto started = QCoro::waitFor(task);
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started);
  EXPECT_TRUE(other.calls.isEmpty());
}

}  // namespace
