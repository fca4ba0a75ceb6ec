#pragma once

// A root scope for widget tests and pictures that touches nothing of the user's or the machine's.

#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <optional>

#include "platform/qt/process_runner.h"
#include "providers/providers.h"

namespace tessaril::app::testing {

// Stands in for the Windows tools: records what would run and reports that it cannot start.
class RefusingRunner : public platform::ProcessRunner {
 public:
  QCoro::Task<Expected<platform::ProcessResult>> run(QString program, QStringList) override {
    programs << program;
    co_return fail(Failure::platform(program + ": not found"));
  }
  QStringList programs;
};

// Options of a root scope that touches nothing of the user's or the machine's: settings and key
// in `dir`, every tool refused by `runner`, and the control channel aimed at a closed port with
// its reconnects too far off to matter.
inline ProviderOptions isolatedOptions(const QTemporaryDir& dir, platform::ProcessRunner& runner) {
  ProviderOptions options;
  options.storage.settingsFile = dir.filePath("settings.ini");
  options.storage.keyFile = dir.filePath("key");
  options.installer.appDirectory = dir.path();
  options.installer.processRunner = &runner;
  options.vpn.processRunner = &runner;
  options.ipc.port = 1;  // nothing listens there; a connect fails at once
  options.ipc.reconnectUnit = std::chrono::hours(1);
  // A test's own listener stands in for the service, which the system does not run here.
  options.ipc.notTheService = [](quint16, quint16) { return std::nullopt; };
  return options;
}

}  // namespace tessaril::app::testing
