/*
 * Manages the Windows service by running "sc" for queries and plain starts, and PowerShell scripts
 * run elevated for what needs administrator rights. The public methods hand a shared, constant
 * copy of the options to static coroutines, which therefore do not depend on the installer object.
 * Elevated steps are not judged by their exit code: the coroutines ask the service manager
 * afterwards and answer from that. ensureReady is the gate: it answers false when an installation
 * is needed, and otherwise starts the service if it is stopped.
 */
#include "services/service_installer.h"

#include <qcoro/qcorotimer.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/platform/admin_only.h"
#include "common/platform/path_text.h"
#include "common/platform/system_paths.h"
#include "platform/elevation.h"
#include "platform/installed_service.h"
#include "platform/qt/paths.h"
#include "platform/qt/process_runner.h"
#include "platform/service_state.h"

namespace tessaril::app {
namespace {

void log(const QString& line) {
  qDebug().noquote() << line;
}

const QString kSc = QStringLiteral("sc");
const QString kBin = QStringLiteral("bin");
// kServiceName is an inline static member defined in the included header, so it is initialised
// before the lists here copy it.
const QStringList kQueryArguments{QStringLiteral("query"), ServiceInstaller::kServiceName};
const QStringList kCommandArguments{QStringLiteral("-NoProfile"), QStringLiteral("-Command")};
const QStringList kStartArguments{QStringLiteral("start"), ServiceInstaller::kServiceName};

// Keeps three outcomes apart: a failure when the question could not be answered, an empty optional
// when no program is registered, and the program's path.
Expected<std::optional<QString>> registeredProgram() {
  const auto program =
      platform::installedServiceProgram(ServiceInstaller::kServiceName.toStdString());
  if (!program) return fail(Failure::platform(QString::fromStdString(program.error().message())));
  if (!*program) return std::optional<QString>();
  return std::optional<QString>(QString::fromStdString(**program));
}

// The check's error message serves as the reason. Any error it returns counts as "someone else can
// change it", and only a passed check gives nullopt.
std::optional<QString> strangersOfFolder(const QString& folder) {
  const auto checked = tessaril::platform::checkAdminOnlyAgainstOwnAccount(
      tessaril::platform::pathFromUtf8(folder.toStdString()));
  if (checked) return std::nullopt;
  return QString::fromStdString(checked.error().message());
}

// Cuts at the last backslash: "C:\A\b.exe" gives "C:\A". Without a backslash the index is -1 and
// left() returns the whole text.
QString folderOf(const QString& path) {
  const QString windows = platform::toWindowsSeparators(path);
  return windows.left(windows.lastIndexOf(QLatin1Char('\\')));
}

bool sameFolder(const QString& a, const QString& b) {
  // Windows folder names ignore letter case; both sides are Windows paths here.
  return QDir::cleanPath(QDir::fromNativeSeparators(a))
             .compare(QDir::cleanPath(QDir::fromNativeSeparators(b)), Qt::CaseInsensitive) == 0;
}

}  // namespace

// Fills each empty or null option with the system's own answer, then freezes the result in a
// shared constant object. Coroutines already running can share it because nobody changes it after
// this point.
ServiceInstaller::ServiceInstaller(ServiceInstallerOptions options) {
  if (options.appDirectory.isEmpty()) options.appDirectory = platform::applicationDirectory();
  if (options.powershell.isEmpty()) {
    options.powershell = QString::fromStdString(tessaril::platform::systemPowershell());
  }
  if (!options.installedProgram) options.installedProgram = &registeredProgram;
  if (!options.whoElseCanChange) options.whoElseCanChange = &strangersOfFolder;
  if (options.installDirectory.isEmpty()) {
    options.installDirectory = QString::fromStdString(
        tessaril::platform::utf8Text(tessaril::platform::serviceInstallDirectory()));
  }
  if (!options.processRunner) options.processRunner = &platform::systemProcessRunner();
  _options = std::make_shared<const ServiceInstallerOptions>(std::move(options));
}

QString ServiceInstaller::powershellLiteral(const QString& text) {
  return QString::fromStdString(platform::powershellLiteral(text.toStdString()));
}

QString ServiceInstaller::installScript(const QString& exePath) {
  // The program's "install" copies it into the install folder, registers it from there and
  // gives the service its access list.
  return QStringLiteral("& ") + powershellLiteral(exePath) + QStringLiteral(" install\n") +
         startScript() + QStringLiteral("\n");
}

QString ServiceInstaller::startScript() {
  // By full path: an elevated shell would otherwise take the first "sc" its search path holds.
  return QStringLiteral("& ") +
         powershellLiteral(QString::fromStdString(tessaril::platform::systemTool("sc"))) +
         QStringLiteral(" start ") + kServiceName;
}

QString ServiceInstaller::uninstallScript(const QString& exePath, const QString& removeFolder) {
  QString script = QStringLiteral("& ") + powershellLiteral(exePath) + QStringLiteral(" uninstall");
  if (removeFolder.isEmpty()) return script;
  // The stopped service's process may hold its program open for a moment after the stop.
  const QString folder = powershellLiteral(removeFolder);
  // Makes up to ten tries with a second's pause after each failed one. Removal errors are silenced
  // because a file still in use is expected; the Test-Path after each try ends the loop, not the
  // removal's result. A folder still there after the tenth try stays.
  return script + QStringLiteral("\nforeach ($i in 1..10) { Remove-Item -LiteralPath ") + folder +
         QStringLiteral(
             " -Recurse -Force -ErrorAction SilentlyContinue; if (-not (Test-Path "
             "-LiteralPath ") +
         folder + QStringLiteral(")) { break }; Start-Sleep -Seconds 1 }\n");
}

QString ServiceInstaller::elevatedCommand(const QString& powershell, const QString& script) {
  return QString::fromStdString(
      platform::elevatedCommand(powershell.toStdString(), script.toStdString()));
}

QString ServiceInstaller::svcExePath() const {
  const QDir appDir(_options->appDirectory);
  const QString beside = QDir::toNativeSeparators(appDir.filePath(kServiceExe));
  const QString inBin = QDir::toNativeSeparators(QDir(appDir.filePath(kBin)).filePath(kServiceExe));
  // The "bin" path is chosen only when its file exists and the one beside the app does not. With
  // neither, the path returned names a missing file, which _install then reports.
  return !QFileInfo::exists(beside) && QFileInfo::exists(inBin) ? inBin : beside;
}

QCoro::Task<Expected<bool>> ServiceInstaller::isInstalled() {
  return _isInstalled(_options);
}

QCoro::Task<Expected<bool>> ServiceInstaller::isRunning() {
  return _isRunning(_options);
}

QCoro::Task<Expected<bool>> ServiceInstaller::start() {
  return _start(_options);
}

QCoro::Task<Expected<bool>> ServiceInstaller::install() {
  // svcExePath() is evaluated before the coroutine begins, so the path travels by value and the
  // coroutine needs no access to this object.
  return _install(_options, svcExePath());
}

QCoro::Task<Expected<bool>> ServiceInstaller::uninstall() {
  return _uninstall(_options, svcExePath());
}

QCoro::Task<Expected<bool>> ServiceInstaller::ensureReady() {
  return _ensureReady(_options);
}

QCoro::Task<Expected<bool>> ServiceInstaller::_isInstalled(Options options) {
  const auto query = co_await options->processRunner->run(kSc, kQueryArguments);
  // A query that could not be run is a failure, not "not installed"; a query that ran is judged by
  // its exit code and output together.
  if (!query) co_return fail(query.error());
  co_return platform::serviceStateFromQuery(query->exitCode, query->standardOutput.toStdString())
      .installed;
}

QCoro::Task<Expected<bool>> ServiceInstaller::_isRunning(Options options) {
  const auto query = co_await options->processRunner->run(kSc, kQueryArguments);
  if (!query) co_return fail(query.error());
  co_return platform::serviceStateFromQuery(query->exitCode, query->standardOutput.toStdString())
      .running;
}

// Waits before each query, since a start request returns before the service has reached the
// running state. With the default interval of 1000 ms, the ten polls give it about ten seconds
// plus the time of the queries. False means it was not seen running in that time; a failing query
// ends the wait at once.
QCoro::Task<Expected<bool>> ServiceInstaller::_pollRunning(Options options) {
  for (int poll = 0; poll < kPolls; ++poll) {
    co_await QCoro::sleepFor(options->pollInterval);
    const auto running = co_await _isRunning(options);
    if (!running) co_return fail(running.error());
    if (*running) co_return true;
  }
  co_return false;
}

QCoro::Task<Expected<bool>> ServiceInstaller::_start(Options options) {
  const auto started = co_await options->processRunner->run(kSc, kStartArguments);
  if (!started) co_return fail(started.error());
  // A non-zero code may mean that the service already runs or that the user lacks the right to
  // start it. The query tells these apart, so a consent prompt appears only when the service is
  // really not running.
  if (started->exitCode != 0) {
    const auto running = co_await _isRunning(options);
    if (!running) co_return fail(running.error());
    if (*running) co_return true;
    const auto elevated = co_await _runElevated(options, startScript());
    if (!elevated) co_return fail(elevated.error());
  }
  co_return co_await _pollRunning(options);
}

QCoro::Task<Expected<bool>> ServiceInstaller::_install(Options options, QString found) {
  // Windows takes either separator, so the file checked is the one the script names.
  const QString exePath = platform::toWindowsSeparators(found);
  // Checked before anything is elevated, so a missing program costs the user no consent prompt.
  if (!QFileInfo::exists(found)) {
    log(QStringLiteral("[Installer] Service binary not found: ") + exePath);
    co_return false;
  }
  log(QStringLiteral("[Installer] Installing service from: ") + exePath);
  const auto elevated = co_await _runElevated(options, installScript(exePath));
  if (!elevated) co_return fail(elevated.error());
  const auto running = co_await _pollRunning(options);
  if (!running) co_return fail(running.error());
  if (*running) co_return true;
  // A service that is registered but did not start within the polls still counts as installed, so
  // true here does not promise that it runs.
  co_return co_await _isInstalled(options);
}

QCoro::Task<Expected<bool>> ServiceInstaller::_uninstall(Options options, QString ownExe) {
  // The program the service manager runs is the one to uninstall, wherever it lies; the app's own
  // copy only when nothing is registered (its "uninstall" then reports just that).
  const auto registered = options->installedProgram();
  if (!registered) co_return fail(registered.error());
  const QString exePath = platform::toWindowsSeparators(registered->value_or(ownExe));
  const QString folder = folderOf(exePath);
  // Only the install folder is removed, and not when the app runs from it (a per-machine setup
  // put both there and owns them); a service registered elsewhere by an older version lives in a
  // folder of the user's, which is left alone.
  const bool removeFolder = registered->has_value() &&
                            sameFolder(folder, options->installDirectory) &&
                            !sameFolder(folderOf(ownExe), options->installDirectory);
  // Built outside the co_await: GCC 12 destroys a conditional's temporary twice inside one.
  QString script = uninstallScript(exePath);
  if (removeFolder) script = uninstallScript(exePath, folder);
  const auto elevated = co_await _runElevated(options, std::move(script));
  if (!elevated) co_return fail(elevated.error());
  // The answer comes from the service manager: true only when the service is no longer registered,
  // whatever became of the folder.
  const auto installed = co_await _isInstalled(options);
  if (!installed) co_return fail(installed.error());
  co_return !*installed;
}

Expected<std::optional<QString>> ServiceInstaller::_misplaced(const Options& options) {
  const auto registered = options->installedProgram();
  if (!registered) return fail(registered.error());
  if (!*registered) return std::optional<QString>();
  const QString program = platform::toWindowsSeparators(**registered);
  const QString folder = folderOf(program);
  if (!sameFolder(folder, options->installDirectory)) {
    return std::optional<QString>(QStringLiteral("the service runs ") + program +
                                  QStringLiteral(", outside the install folder ") +
                                  options->installDirectory);
  }
  // Asked only after the folder test has passed, so the access list examined is that of the
  // install folder itself.
  if (const auto strangers = options->whoElseCanChange(folder)) {
    return std::optional<QString>(QStringLiteral("the install folder ") + folder +
                                  QStringLiteral(" is not for administrators only: ") + *strangers);
  }
  return std::optional<QString>();
}

// False tells the caller to install: either nothing is registered, or the registered program lies
// in the wrong place. The placement is checked for a running and for a stopped service alike, and
// before _start, so a misplaced program is not started from here. The installed query is skipped
// for a running service, which must be registered.
QCoro::Task<Expected<bool>> ServiceInstaller::_ensureReady(Options options) {
  const auto running = co_await _isRunning(options);
  if (!running) co_return fail(running.error());
  if (!*running) {
    const auto installed = co_await _isInstalled(options);
    if (!installed) co_return fail(installed.error());
    if (!*installed) co_return false;
  }
  // Whoever can replace the program the service runs, runs code as LocalSystem.
  const auto misplaced = _misplaced(options);
  if (!misplaced) co_return fail(misplaced.error());
  if (*misplaced) {
    log(QStringLiteral("[Installer] Not ready: ") + **misplaced +
        QStringLiteral("; the service is to be installed again"));
    co_return false;
  }
  if (*running) co_return true;
  co_return co_await _start(options);
}

// Runs an outer PowerShell whose command launches the script elevated. The number returned is the
// outer shell's exit code; callers look only at whether the run failed and then query the service
// for the outcome.
QCoro::Task<Expected<int>> ServiceInstaller::_runElevated(Options options, QString script) {
  QStringList arguments = kCommandArguments;
  arguments.append(elevatedCommand(options->powershell, script));
  const auto outer = co_await options->processRunner->run(options->powershell, arguments);
  if (!outer) co_return fail(outer.error());
  co_return outer->exitCode;
}

}  // namespace tessaril::app
