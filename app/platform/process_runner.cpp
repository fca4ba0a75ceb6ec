#include "platform/process_runner.h"

#include <qcoro/qcoroprocess.h>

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
  const bool started = co_await qCoro(process).start(program, arguments);
  if (!started) co_return fail(Failure::platform(process.errorString()));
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
