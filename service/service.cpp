#include "service.h"

#include <chrono>
#include <iostream>
#include <string_view>
#include <thread>

#include "clients.h"
#include "common/platform/admin_only.h"
#include "common/platform/command_line.h"
#include "common/platform/path_text.h"
#include "log.h"
#include "platform/service_mode.h"
#include "server.h"
#include "vpn.h"

namespace tessaril {

using namespace platform;

namespace {

// Restart after 5 s, 5 s, then every 30 s; the failure count resets after a minute without one.
// The flag that would also apply these to stops with a non-zero exit code stays unset: a refused
// start (port taken) is an orderly stop, not a crash to retry.
FailureActions recoveryActions() {
  return FailureActions{
      .resetPeriodSeconds = 60,
      .rebootMessage = {},
      .command = {},
      .actions = {{kScActionRestart, 5000}, {kScActionRestart, 5000}, {kScActionRestart, 30000}}};
}

}  // namespace

namespace {

// STOP_PENDING's wait hint: the stop can find a bring-up in its longest step, the wait for the
// proxy core's port, and then runs up to two tear-downs of seven tool runs each.
std::uint32_t stopWaitHint(const VpnOptions& options) {
  return static_cast<std::uint32_t>((options.portTimeout + std::chrono::seconds(10)).count());
}

}  // namespace

std::unique_ptr<NetworkChangeWatch> followNetworkChanges(VpnManager& vpn) {
  auto watch = std::make_unique<NetworkChangeWatch>([&vpn] { vpn.NetworkChanged(); });
  if (!watch->started()) {
    logLine("[Service] No word of network changes: " + watch->started().error().message() +
            "; the health check follows the network");
  }
  return watch;
}

ExecuteResult dorvinService::Execute(const std::vector<std::string>& /*args*/,
                                     ControlRequests& requests, StatusSink& status) {
  status.report({.currentState = kServiceStartPending});

  ClientManager clients;
  VpnManager vpn(pathFromUtf8(binDir), clients, &std::chrono::steady_clock::now, vpnOptions);
  {
    Server server(vpn, clients);
    if (auto started = server.Start(); !started) {
      logLine("[Service] Failed to start server: " + started.error().message());
      return {.serviceSpecific = false, .exitCode = 1};
    }
    // Only now: a second instance that cannot listen must leave the first one's routes alone.
    vpn.RemoveLeftovers();
    const auto network = followNetworkChanges(vpn);
    status.report({.currentState = kServiceRunning,
                   .controlsAccepted =
                       kAcceptStop | kAcceptShutdown | kAcceptSessionChange | kAcceptPowerEvent});
    logLine("[Service] Running");

    while (auto request = requests.next()) {
      if (request->code == kControlInterrogate) {
        status.report(request->current);
      } else if (request->code == kControlSessionChange) {
        // A tunnel must not outlive the user who brought it up: nobody at the console could
        // tell it is there.
        if (request->event == kSessionLogoff) vpn.SessionEnded(request->session);
      } else if (request->code == kControlPowerEvent) {
        // Awake again, maybe on another network: the tunnel's routes are looked at now.
        if (request->event == kPowerResumeAutomatic) vpn.NetworkChanged();
      } else if (request->code == kControlStop || request->code == kControlShutdown) {
        logLine("[Service] Stop/Shutdown requested");
        status.report({.currentState = kServiceStopPending, .waitHint = stopWaitHint(vpnOptions)});
        break;
      }
    }
    // From here no connect is admitted and a bring-up under way gives up at its next step.
    vpn.BeginStop();
    // Tear-down failures are its own business; the service stops regardless.
    (void)vpn.Disconnect();
    server.Stop();
  }  // the server's tasks have ended here
  // A bring-up or tear-down that was under way at the stop has ended now; what it left up goes.
  (void)vpn.Disconnect();
  return {};
}

void dorvinService::ControlHandlerFailed(const Error& error) {
  logLine("[Service] Failed to register the control handler: " + error.message());
}

namespace {

// The handle that `opened` names, closed when the result goes out of scope.
Result<ScopedScHandle> owned(Scm& scm, const Result<ScHandle>& opened) {
  if (!opened) return std::unexpected(opened.error());
  return ScopedScHandle(scm, *opened);
}

void pauseFor(const Sleeper& sleep, std::chrono::milliseconds d) {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Stops an installed service so that its programs can be replaced; waits up to a minute for
// the stop (a tunnel tear-down takes seconds).
void stopForReplacement(Scm& scm, ScHandle service, const Sleeper& sleep) {
  (void)scm.stop(service);  // refused when it is not running, which is fine
  for (int i = 0; i < 120; ++i) {
    auto state = scm.queryState(service);
    if (!state || *state == kServiceStopped) return;
    pauseFor(sleep, std::chrono::milliseconds(500));
  }
}

// One program into the install folder. The process of a service that has just stopped may hold
// its program open for a moment longer, so a refused copy is retried for a few seconds.
Result<void> copyServiceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                             const Sleeper& sleep) {
  std::error_code ec;
  if (std::filesystem::equivalent(from, to, ec)) return {};  // set up there already
  for (int attempt = 0;; ++attempt) {
    ec.clear();
    // Removed first: the MinGW library refuses to copy over an existing file.
    if (std::filesystem::exists(from, ec)) std::filesystem::remove(to, ec);
    if (!ec) std::filesystem::copy_file(from, to, ec);
    if (!ec || attempt == 10 || !std::filesystem::exists(from)) break;
    pauseFor(sleep, std::chrono::milliseconds(500));
  }
  if (ec) return fail(utf8Text(from.filename()) + ": " + ec.message());
  return {};
}

// Only a definite "not there": any other trouble reading the folder is left to the step itself.
bool isMissing(const std::filesystem::path& path) {
  std::error_code ec;
  return !std::filesystem::exists(path, ec) && !ec;
}

Result<void> copyServiceFiles(const std::filesystem::path& fromDir,
                              const std::filesystem::path& toDir, const Sleeper& sleep) {
  if (toDir.empty()) return fail("no install folder on this platform");
  std::error_code ec;
  std::filesystem::create_directories(toDir, ec);
  if (ec) return fail(utf8Text(toDir) + ": " + ec.message());
  // The service's own program must be there; the two tools the user may place later (the setup
  // ships without them): a connect without them fails with its own "start ..." error.
  for (const char* name : kServiceFiles) {
    const auto from = fromDir / name;
    if (std::string_view(name) != kServiceFiles[0] && isMissing(from)) {
      if (isMissing(toDir / name)) {
        logLine(std::string("[Install] Warning: ") + name + " not found in " + utf8Text(fromDir) +
                "; place it in " + utf8Text(toDir) + " before connecting");
      }
      continue;
    }
    if (auto copied = copyServiceFile(from, toDir / name, sleep); !copied) return copied;
  }
  // The service refuses to run programs that someone but the administrators owns.
  for (const auto& path :
       {toDir, toDir / kServiceFiles[0], toDir / kServiceFiles[1], toDir / kServiceFiles[2]}) {
    if (path != toDir && isMissing(path)) continue;  // a tool still to be placed
    if (auto owned = makeAdministratorsOwner(path); !owned) {
      return fail("owner of " + utf8Text(path), owned.error());
    }
  }
  return {};
}

}  // namespace

Result<void> installService(const std::filesystem::path& exePath, Scm& scm,
                            const std::filesystem::path& installDir, const Sleeper& sleep) {
  auto manager = owned(scm, scm.openManager());
  if (!manager) return fail("connect to SCM", manager.error());

  // Any failure to open counts as "not installed"; creation reports the real trouble.
  auto existing = owned(scm, scm.openService(manager->get(), kServiceName));
  const bool replacing = existing.has_value();
  if (replacing) stopForReplacement(scm, existing->get(), sleep);

  if (auto copied = copyServiceFiles(exePath.parent_path(), installDir, sleep); !copied) {
    return fail("copy files", copied.error());
  }
  logLine("[Install] Service files in " + utf8Text(installDir));

  const ServiceConfig config{
      .name = kServiceName,
      .displayName = kServiceDisplayName,
      .serviceType = kServiceWin32OwnProcess,
      .startType = kServiceAutoStart,
      .errorControl = kServiceErrorIgnore,
      // No arguments: the manager starts the program in service mode.
      .binaryPathName = windowsCommandLine(utf8Text(installDir / kServiceFiles[0]), {}),
      .account = "LocalSystem",
  };
  ScopedScHandle service;
  if (replacing) {
    if (auto changed = scm.changeConfig(existing->get(), config); !changed) {
      return fail("change service", changed.error());
    }
    service = std::move(*existing);
  } else {
    auto created = owned(scm, scm.createService(manager->get(), config));
    if (!created) return fail("create service", created.error());
    service = std::move(*created);
  }
  if (auto described = scm.setDescription(service.get(), kServiceDescription); !described) {
    // Leave nothing half-registered behind.
    if (!replacing) (void)scm.deleteService(service.get());
    return fail("create service", described.error());
  }
  if (auto recovery = scm.setFailureActions(service.get(), recoveryActions()); !recovery) {
    logLine("[Install] Warning: failed to set recovery actions: " + recovery.error().message());
  }
  // Without it the manager's default list applies, which lets users start nothing: the app then
  // asks for elevation to start the service, which is safe.
  if (auto secured = scm.setSecurity(service.get(), kServiceSecurity); !secured) {
    logLine("[Install] Warning: failed to set the access list: " + secured.error().message());
  }
  logLine(std::string("[Install] Service ") + kServiceName + " installed successfully");
  return {};
}

Result<void> uninstallService(Scm& scm, const Sleeper& sleep) {
  auto manager = owned(scm, scm.openManager());
  if (!manager) return fail("connect to SCM", manager.error());

  auto service = owned(scm, scm.openService(manager->get(), kServiceName));
  if (!service) return fail("open service", service.error());
  // Refused when the service is not running, which is fine.
  (void)scm.stop(service->get());
  // Not polled: a longer stop (a tunnel tear-down) goes on after the pause, and the manager
  // removes the service once it has stopped.
  pauseFor(sleep, std::chrono::seconds(2));
  if (auto deleted = scm.deleteService(service->get()); !deleted) {
    return fail("delete service", deleted.error());
  }
  logLine(std::string("[Uninstall] Service ") + kServiceName + " removed successfully");
  return {};
}

int serviceModeCommand(const std::filesystem::path& binDir,
                       const std::function<void()>& printUsage) {
  // Decided by the parent process first: asking the dispatcher from a console would hang for
  // about ten seconds before it refuses.
  auto underManager = startedByServiceManager();
  if (!underManager) {
    logLine("Failed to detect service mode: " + underManager.error().message());
    return 1;
  }
  if (!*underManager) {
    printUsage();
    closeLogFile();
    return 0;
  }
  logLine("[Main] Starting as Windows service");
  dorvinService service(utf8Text(binDir));
  if (auto ran = runAsService(kServiceName, service); !ran) {
    logLine("Service failed: " + ran.error().message());
    return 1;
  }
  closeLogFile();
  return 0;
}

namespace {

// One line to the console: the success text, or the failure after its prefix.
int commandResult(const Result<void>& result, const char* failurePrefix, const char* success) {
  if (!result) {
    std::cerr << failurePrefix << result.error().message() << '\n' << std::flush;
    return 1;
  }
  std::cout << success << '\n' << std::flush;
  closeLogFile();
  return 0;
}

}  // namespace

int installCommand(const std::filesystem::path& exePath, Scm& scm,
                   const std::filesystem::path& installDir, const Sleeper& sleep) {
  return commandResult(installService(exePath, scm, installDir, sleep),
                       "Install failed: ", "Service installed successfully.");
}

int uninstallCommand(Scm& scm, const Sleeper& sleep) {
  return commandResult(uninstallService(scm, sleep),
                       "Uninstall failed: ", "Service uninstalled successfully.");
}

}  // namespace tessaril
