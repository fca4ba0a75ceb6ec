#pragma once

// Running a program and waiting for it without blocking the event loop; a seam tests replace.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "models/failure.h"

namespace tessaril::app::platform {

struct ProcessResult {
  int exitCode = 0;
  QByteArray standardOutput;
};

// Starts a program directly (no shell), waits for it without blocking the event loop and hands
// back its exit code and standard output. A program that cannot be started is a platform failure.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual QCoro::Task<Expected<ProcessResult>> run(QString program, QStringList arguments) = 0;
};

// Through the process seam shared with the service (CreateProcessW on Windows, without a console
// window; posix_spawn elsewhere), on a thread of its own while it waits.
class SystemProcessRunner final : public ProcessRunner {
 public:
  QCoro::Task<Expected<ProcessResult>> run(QString program, QStringList arguments) override;
};

// The runner the app uses when none is given.
ProcessRunner& systemProcessRunner();

}  // namespace tessaril::app::platform
