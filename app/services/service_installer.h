#pragma once

// Querying, starting, installing and uninstalling the Windows service.

#include <qcoro/qcorotask.h>

#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "models/failure.h"

namespace tessaril::app {

namespace platform {
class ProcessRunner;
}

struct ServiceInstallerOptions {
  // Empty: the directory of the running program.
  QString appDirectory;
  // Empty: the system's Windows PowerShell (by full path on Windows).
  QString powershell;
  // Null: the service control manager's answer (the program registered for the service).
  using InstalledProgram = Expected<std::optional<QString>> (*)();
  InstalledProgram installedProgram = nullptr;
  // Empty: the folder the service installs itself into (program files on Windows).
  QString installDirectory;
  // Empty: the system process runner.
  platform::ProcessRunner* processRunner = nullptr;
  std::chrono::milliseconds pollInterval{1000};
};

// Queries, starts, installs and uninstalls the Windows service "Tessaril". Steps that need
// administrator rights go into one script run elevated through a single consent prompt; the
// service program's own "install" copies it into the admin-only install folder and registers it
// from there. Operations fail (instead of answering false) only when a process cannot be started
// or the service manager cannot be asked. An operation keeps its own share of the options, so it
// may outlive the installer that began it.
class ServiceInstaller {
 public:
  static inline const QString kServiceName = QStringLiteral("Tessaril");
  static inline const QString kServiceExe = QStringLiteral("tessaril-svc.exe");
  static constexpr int kPolls = 10;
  static constexpr int kSearchDepth = 8;

  explicit ServiceInstaller(ServiceInstallerOptions options = {});

  QCoro::Task<Expected<bool>> isInstalled();
  QCoro::Task<Expected<bool>> isRunning();
  QCoro::Task<Expected<bool>> start();
  QCoro::Task<Expected<bool>> install();
  QCoro::Task<Expected<bool>> uninstall();
  QCoro::Task<Expected<bool>> ensureReady();

  // Script texts, exposed for tests and for the log.
  static QString installScript(const QString& exePath);
  // `removeFolder`: also the install folder, once the program in it has ended.
  static QString uninstallScript(const QString& exePath, const QString& removeFolder = {});
  static QString elevatedCommand(const QString& powershell, const QString& script);
  // A PowerShell single-quoted literal: nothing inside it is expanded.
  static QString powershellLiteral(const QString& text);

  // The service program to install: beside the app, else in the "bin" folder of the app's folder
  // or of one above it; the path beside the app when none holds it.
  QString svcExePath() const;

 private:
  using Options = std::shared_ptr<const ServiceInstallerOptions>;
  static QCoro::Task<Expected<bool>> _isInstalled(Options options);
  static QCoro::Task<Expected<bool>> _isRunning(Options options);
  static QCoro::Task<Expected<bool>> _start(Options options);
  static QCoro::Task<Expected<bool>> _install(Options options, QString found);
  static QCoro::Task<Expected<bool>> _uninstall(Options options, QString ownExe);
  static QCoro::Task<Expected<bool>> _ensureReady(Options options);
  static QCoro::Task<Expected<int>> _runElevated(Options options, QString script);
  static QCoro::Task<Expected<bool>> _pollRunning(Options options);

  Options _options;
};

}  // namespace tessaril::app
