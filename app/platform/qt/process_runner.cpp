#include "platform/qt/process_runner.h"

#include <qcoro/qcorofuture.h>

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "common/platform/process.h"

namespace tessaril::app::platform {
namespace {

// Each running program holds one thread while it is waited for (an elevated step waits for as
// long as the consent prompt is open), so programs get a pool of their own and never hold up the
// name lookups on the global one.
QThreadPool& processThreads() {
  struct Threads : QThreadPool {
    Threads() { setMaxThreadCount(16); }
  };
  static Threads pool;
  return pool;
}

// Built outside the coroutine: GCC 12 mishandles a lambda capturing a path-holding local of a
// coroutine frame.
QFuture<tessaril::Result<tessaril::platform::RunResult>> runOnProcessThread(
    const QString& program, const QStringList& arguments) {
  tessaril::platform::ProcessSpec launch;
  launch.program = program.toStdString();
  for (const QString& argument : arguments) launch.args.push_back(argument.toStdString());
  launch.captureOutput = true;
  // Console tools started from a window app would otherwise flash a console window.
  launch.noConsoleWindow = true;
  return QtConcurrent::run(
      &processThreads(), [launch = std::move(launch)] { return tessaril::platform::run(launch); });
}

}  // namespace

QCoro::Task<Expected<ProcessResult>> SystemProcessRunner::run(QString program,
                                                              QStringList arguments) {
  // A program that cannot start fails inside the start, at once.
  const auto done = co_await runOnProcessThread(program, arguments);
  if (!done) co_return fail(Failure::platform(QString::fromStdString(done.error().message())));
  co_return ProcessResult{done->exitCode, QByteArray::fromStdString(done->output)};
}

ProcessRunner& systemProcessRunner() {
  static SystemProcessRunner runner;
  return runner;
}

}  // namespace tessaril::app::platform
