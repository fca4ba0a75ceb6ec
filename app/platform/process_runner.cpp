#include "platform/process_runner.h"

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace tessaril::app::platform {

QCoro::Task<Expected<ProcessResult>> QProcessRunner::run(QString program, QStringList arguments) {
  QProcess process;
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
  // Console tools started from a window app would otherwise flash a console window.
  process.setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
  // QCoro's start() waits for `started` only, so a program that cannot start would cost its whole
  // time-out; the state leaves Starting either way, at once.
  process.start(program, arguments);
  while (process.state() == QProcess::Starting) {
    co_await qCoro(&process, &QProcess::stateChanged);
  }
  if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart) {
    co_return fail(Failure::platform(process.errorString()));
  }
  co_await qCoro(process).waitForFinished(std::chrono::milliseconds{-1});
  if (process.exitStatus() != QProcess::NormalExit) {
    co_return fail(Failure::platform(program + QStringLiteral(": ") + process.errorString()));
  }
  co_return ProcessResult{process.exitCode(), process.readAllStandardOutput()};
}

ProcessRunner& systemProcessRunner() {
  static QProcessRunner runner;
  return runner;
}

}  // namespace tessaril::app::platform
