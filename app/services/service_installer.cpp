#include "services/service_installer.h"

#include <qcoro/qcorotimer.h>
#include <tessaril/build_settings.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/elevation.h"
#include "platform/paths.h"
#include "platform/process_runner.h"
#include "platform/service_state.h"

namespace tessaril::app {
namespace {

void log(const QString& line) {
  qDebug().noquote() << line;
}

const QString kSc = QStringLiteral("sc");
const QString kBin = QStringLiteral("bin");
const QStringList kQueryArguments{QStringLiteral("query"), ServiceInstaller::kServiceName};
const QStringList kCommandArguments{QStringLiteral("-NoProfile"), QStringLiteral("-Command")};
const QStringList kStartArguments{QStringLiteral("start"), ServiceInstaller::kServiceName};

}  // namespace

ServiceInstaller::ServiceInstaller(ServiceInstallerOptions options) {
  if (options.appDirectory.isEmpty()) options.appDirectory = platform::applicationDirectory();
  if (options.temporaryDirectory.isEmpty()) {
    options.temporaryDirectory = platform::temporaryDirectory();
  }
  if (options.powershell.isEmpty()) options.powershell = QString::fromUtf8(settings::kPowershell);
  if (!options.processRunner) options.processRunner = &platform::systemProcessRunner();
  options_ = std::make_shared<const ServiceInstallerOptions>(std::move(options));
}

QString ServiceInstaller::powershellLiteral(const QString& text) {
  return QString::fromStdString(platform::powershellLiteral(text.toStdString()));
}

QString ServiceInstaller::installScript(const QString& exePath) {
  return QStringLiteral("& ") + powershellLiteral(exePath) + QStringLiteral(" install\n") +
         QStringLiteral("sc.exe sdset ") + kServiceName + QStringLiteral(" '") +
         kSecurityDescriptor + QStringLiteral("'\n") + QStringLiteral("sc.exe start ") +
         kServiceName + QStringLiteral("\n");
}

QString ServiceInstaller::uninstallScript(const QString& exePath) {
  return QStringLiteral("& ") + powershellLiteral(exePath) + QStringLiteral(" uninstall");
}

QString ServiceInstaller::elevatedCommand(const QString& powershell, const QString& scriptPath) {
  return QString::fromStdString(
      platform::elevatedCommand(powershell.toStdString(), scriptPath.toStdString()));
}

QString ServiceInstaller::_svcExePath() const {
  const QDir appDir(options_->appDirectory);
  const auto candidate = [](const QDir& dir) {
    return QDir::toNativeSeparators(dir.filePath(kServiceExe));
  };
  if (QFileInfo::exists(candidate(appDir))) return candidate(appDir);
  QDir current = appDir;
  for (int i = 0; i < kSearchDepth; ++i) {
    const QDir bin(current.filePath(kBin));
    if (QFileInfo::exists(candidate(bin))) return candidate(bin);
    current.cdUp();  // stays put at the root
  }
  return candidate(appDir);
}

QCoro::Task<Expected<bool>> ServiceInstaller::isInstalled() {
  return _isInstalled(options_);
}

QCoro::Task<Expected<bool>> ServiceInstaller::isRunning() {
  return _isRunning(options_);
}

QCoro::Task<Expected<bool>> ServiceInstaller::start() {
  return _start(options_);
}

QCoro::Task<Expected<bool>> ServiceInstaller::install() {
  return _install(options_, _svcExePath());
}

QCoro::Task<Expected<bool>> ServiceInstaller::uninstall() {
  return _uninstall(options_, platform::toWindowsSeparators(_svcExePath()));
}

QCoro::Task<Expected<bool>> ServiceInstaller::ensureReady() {
  return _ensureReady(options_);
}

QCoro::Task<Expected<bool>> ServiceInstaller::_isInstalled(Options options) {
  const auto query = co_await options->processRunner->run(kSc, kQueryArguments);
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
  if (started->exitCode != 0) {
    const auto running = co_await _isRunning(options);
    if (!running) co_return fail(running.error());
    if (*running) co_return true;
    const auto elevated =
        co_await _runElevated(options, QStringLiteral("sc.exe start ") + kServiceName);
    if (!elevated) co_return fail(elevated.error());
  }
  co_return co_await _pollRunning(options);
}

QCoro::Task<Expected<bool>> ServiceInstaller::_install(Options options, QString found) {
  // Windows takes either separator, so the file checked is the one the script names.
  const QString exePath = platform::toWindowsSeparators(found);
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
  co_return co_await _isInstalled(options);
}

QCoro::Task<Expected<bool>> ServiceInstaller::_uninstall(Options options, QString exePath) {
  const auto elevated = co_await _runElevated(options, uninstallScript(exePath));
  if (!elevated) co_return fail(elevated.error());
  const auto installed = co_await _isInstalled(options);
  if (!installed) co_return fail(installed.error());
  co_return !*installed;
}

QCoro::Task<Expected<bool>> ServiceInstaller::_ensureReady(Options options) {
  const auto running = co_await _isRunning(options);
  if (!running) co_return fail(running.error());
  if (*running) co_return true;
  const auto installed = co_await _isInstalled(options);
  if (!installed) co_return fail(installed.error());
  if (!*installed) co_return false;
  co_return co_await _start(options);
}

QCoro::Task<Expected<int>> ServiceInstaller::_runElevated(Options options, QString script) {
  const QString scriptPath =
      QDir::toNativeSeparators(QDir(options->temporaryDirectory).filePath(kScriptName));
  {
    // Windows PowerShell reads a script without a byte order mark in the ANSI code page, which
    // would garble a path outside it (a user folder in Japanese, say).
    const QByteArray bytes = QByteArrayLiteral("\xEF\xBB\xBF") + script.toUtf8();
    QFile file(scriptPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) < 0 ||
        !file.flush()) {
      co_return fail(Failure::platform(QStringLiteral("Cannot write ") + scriptPath +
                                       QStringLiteral(": ") + file.errorString()));
    }
  }
  QStringList arguments = kCommandArguments;
  arguments.append(elevatedCommand(options->powershell, scriptPath));
  const auto outer = co_await options->processRunner->run(options->powershell, arguments);
  QFile::remove(scriptPath);
  if (!outer) co_return fail(outer.error());
  co_return outer->exitCode;
}

}  // namespace tessaril::app
