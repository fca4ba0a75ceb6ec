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
  // Null: the access list's answer. Why someone other than the administrators (this app's own
  // user included) could change `folder`; nothing when no one can.
  using FolderStrangers = std::optional<QString> (*)(const QString& folder);
  FolderStrangers whoElseCanChange = nullptr;
};

// Queries, starts, installs and uninstalls the Windows service "Tessaril". Steps that need
// administrator rights go into one script run elevated through a single consent prompt; the
// service program's own "install" copies it into the admin-only install folder and registers it
// from there. Operations fail (instead of answering false) only when a process cannot be started
// or the service manager cannot be asked. A running service whose program lies outside the
// admin-only install folder (left by an older version) counts as not ready, so the gate installs
// it again. An operation keeps its own share of the options, so it
// may outlive the installer that began it.
class ServiceInstaller {
 public:
  static inline const QString kServiceName = QStringLiteral("Tessaril");
  static inline const QString kServiceExe = QStringLiteral("tessaril-svc.exe");
  static constexpr int kPolls = 10;

  explicit ServiceInstaller(ServiceInstallerOptions options = {});

  QCoro::Task<Expected<bool>> isInstalled();
  QCoro::Task<Expected<bool>> isRunning();
  QCoro::Task<Expected<bool>> start();
  QCoro::Task<Expected<bool>> install();
  QCoro::Task<Expected<bool>> uninstall();
  QCoro::Task<Expected<bool>> ensureReady();

  // Script texts, exposed for tests and for the log.
  static QString installScript(const QString& exePath);
  // Starts the service through the system's own sc.exe.
  static QString startScript();
  // `removeFolder`: also the install folder, once the program in it has ended.
  static QString uninstallScript(const QString& exePath, const QString& removeFolder = {});
  static QString elevatedCommand(const QString& powershell, const QString& script);
  // A PowerShell single-quoted literal: nothing inside it is expanded.
  static QString powershellLiteral(const QString& text);

  // The service program to install: beside the app, else in the app's "bin" folder; the path
  // beside the app when neither holds it. Never higher up: any user may create "C:\bin".
  QString svcExePath() const;

 private:
  using Options = std::shared_ptr<const ServiceInstallerOptions>;
  static QCoro::Task<Expected<bool>> _isInstalled(Options options);
  static QCoro::Task<Expected<bool>> _isRunning(Options options);
  static QCoro::Task<Expected<bool>> _start(Options options);
  static QCoro::Task<Expected<bool>> _install(Options options, QString found);
  static QCoro::Task<Expected<bool>> _uninstall(Options options, QString ownExe);
  static QCoro::Task<Expected<bool>> _ensureReady(Options options);
  // Why the registered service program cannot be trusted where it lies (outside the install
  // folder, or in a folder others may change); nothing when it can, or when none is registered.
  static Expected<std::optional<QString>> _misplaced(const Options& options);
  static QCoro::Task<Expected<int>> _runElevated(Options options, QString script);
  static QCoro::Task<Expected<bool>> _pollRunning(Options options);

  Options _options;
};

}  // namespace tessaril::app
