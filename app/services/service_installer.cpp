#include "services/service_installer.h"

#include <qcoro/qcorotimer.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/paths.h"
#include "platform/process_runner.h"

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

ServiceInstaller::ServiceInstaller(ServiceInstallerOptions options) : options_(std::move(options)) {
  if (options_.appDirectory.isEmpty()) options_.appDirectory = platform::applicationDirectory();
  if (options_.temporaryDirectory.isEmpty()) {
    options_.temporaryDirectory = platform::temporaryDirectory();
  }
  if (options_.powershell.isEmpty()) options_.powershell = QStringLiteral(TESSARIL_POWERSHELL);
  if (!options_.processRunner) options_.processRunner = &platform::systemProcessRunner();
}

QString ServiceInstaller::powershellLiteral(const QString& text) {
  QString quoted = text;
  quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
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
  // The script path also travels through the elevated process's command line, where a blank
  // would split it; Windows paths cannot contain double quotes, so quoting it there is safe.
  return QStringLiteral("Start-Process -FilePath ") + powershellLiteral(powershell) +
         QStringLiteral(" -ArgumentList '-NoProfile','-ExecutionPolicy','Bypass','-File',") +
         powershellLiteral(QLatin1Char('"') + scriptPath + QLatin1Char('"')) +
         QStringLiteral(" -Verb RunAs -Wait -WindowStyle Hidden");
}

QString ServiceInstaller::_svcExePath() const {
  const QDir appDir(options_.appDirectory);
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
  const auto query = co_await options_.processRunner->run(kSc, kQueryArguments);
  if (!query) co_return fail(query.error());
  co_return query->exitCode == 0;
}

QCoro::Task<Expected<bool>> ServiceInstaller::isRunning() {
  const auto query = co_await options_.processRunner->run(kSc, kQueryArguments);
  if (!query) co_return fail(query.error());
  if (query->exitCode != 0) co_return false;
  co_return QString::fromLocal8Bit(query->standardOutput).contains(QStringLiteral("RUNNING"));
}

QCoro::Task<Expected<bool>> ServiceInstaller::_pollRunning() {
  for (int poll = 0; poll < kPolls; ++poll) {
    co_await QCoro::sleepFor(options_.pollInterval);
    const auto running = co_await isRunning();
    if (!running) co_return fail(running.error());
    if (*running) co_return true;
  }
  co_return false;
}

QCoro::Task<Expected<bool>> ServiceInstaller::start() {
  const auto started = co_await options_.processRunner->run(kSc, kStartArguments);
  if (!started) co_return fail(started.error());
  if (started->exitCode != 0) {
    const auto running = co_await isRunning();
    if (!running) co_return fail(running.error());
    if (*running) co_return true;
    const auto elevated = co_await _runElevated(QStringLiteral("sc.exe start ") + kServiceName);
    if (!elevated) co_return fail(elevated.error());
  }
  co_return co_await _pollRunning();
}

QCoro::Task<Expected<bool>> ServiceInstaller::install() {
  // Windows takes either separator, so the file checked is the one the script names.
  const QString found = _svcExePath();
  const QString exePath = platform::toWindowsSeparators(found);
  if (!QFileInfo::exists(found)) {
    log(QStringLiteral("[Installer] Service binary not found: ") + exePath);
    co_return false;
  }
  log(QStringLiteral("[Installer] Installing service from: ") + exePath);
  const auto elevated = co_await _runElevated(installScript(exePath));
  if (!elevated) co_return fail(elevated.error());
  const auto running = co_await _pollRunning();
  if (!running) co_return fail(running.error());
  if (*running) co_return true;
  co_return co_await isInstalled();
}

QCoro::Task<Expected<bool>> ServiceInstaller::uninstall() {
  const QString exePath = platform::toWindowsSeparators(_svcExePath());
  const auto elevated = co_await _runElevated(uninstallScript(exePath));
  if (!elevated) co_return fail(elevated.error());
  const auto installed = co_await isInstalled();
  if (!installed) co_return fail(installed.error());
  co_return !*installed;
}

QCoro::Task<Expected<bool>> ServiceInstaller::ensureReady() {
  const auto running = co_await isRunning();
  if (!running) co_return fail(running.error());
  if (*running) co_return true;
  const auto installed = co_await isInstalled();
  if (!installed) co_return fail(installed.error());
  if (!*installed) co_return false;
  co_return co_await start();
}

QCoro::Task<Expected<int>> ServiceInstaller::_runElevated(QString script) {
  const QString scriptPath =
      QDir::toNativeSeparators(QDir(options_.temporaryDirectory).filePath(kScriptName));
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
  arguments.append(elevatedCommand(options_.powershell, scriptPath));
  const auto outer = co_await options_.processRunner->run(options_.powershell, arguments);
  QFile::remove(scriptPath);
  if (!outer) co_return fail(outer.error());
  co_return outer->exitCode;
}

}  // namespace tessaril::app
