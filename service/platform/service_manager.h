#pragma once

// The service control manager behind interfaces, so the service host's logic is tested off Windows:
// the running service's requests and status, and registration. Numbers are the Windows API's own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessaril::platform {

// --- A running service: control requests in, status reports out -------------------------------

inline constexpr std::uint32_t kServiceStopped = 1;       // SERVICE_STOPPED
inline constexpr std::uint32_t kServiceStartPending = 2;  // SERVICE_START_PENDING
inline constexpr std::uint32_t kServiceStopPending = 3;   // SERVICE_STOP_PENDING
inline constexpr std::uint32_t kServiceRunning = 4;       // SERVICE_RUNNING

inline constexpr std::uint32_t kAcceptStop = 1;              // SERVICE_ACCEPT_STOP
inline constexpr std::uint32_t kAcceptShutdown = 4;          // SERVICE_ACCEPT_SHUTDOWN
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;     // SERVICE_ACCEPT_POWEREVENT
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;  // SERVICE_ACCEPT_SESSIONCHANGE

inline constexpr std::uint32_t kControlStop = 1;              // SERVICE_CONTROL_STOP
inline constexpr std::uint32_t kControlPause = 2;             // SERVICE_CONTROL_PAUSE
inline constexpr std::uint32_t kControlContinue = 3;          // SERVICE_CONTROL_CONTINUE
inline constexpr std::uint32_t kControlInterrogate = 4;       // SERVICE_CONTROL_INTERROGATE
inline constexpr std::uint32_t kControlShutdown = 5;          // SERVICE_CONTROL_SHUTDOWN
inline constexpr std::uint32_t kControlPowerEvent = 0x0D;     // SERVICE_CONTROL_POWEREVENT
inline constexpr std::uint32_t kControlSessionChange = 0x0E;  // SERVICE_CONTROL_SESSIONCHANGE
inline constexpr std::uint32_t kSessionLogoff = 6;            // WTS_SESSION_LOGOFF
inline constexpr std::uint32_t kPowerResumeAutomatic = 0x12;  // PBT_APMRESUMEAUTOMATIC

struct ServiceStatus {
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// A control request as the handler receives it: the code and the status last reported; for a
// session change, what happened (`event`, a WTS_ code) to which session; for a power event, the
// PBT_ code.
struct ControlRequest {
  std::uint32_t code = 0;
  ServiceStatus current;
  std::uint32_t event = 0;
  std::uint32_t session = 0;
};

class ControlRequests {
 public:
  virtual ~ControlRequests() = default;
  // Blocks until the next request; nullopt when no more can come.
  virtual std::optional<ControlRequest> next() = 0;
};

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void report(const ServiceStatus& status) = 0;
};

// What `Execute` returns; the dispatcher reports SERVICE_STOPPED with it.
struct ExecuteResult {
  bool serviceSpecific = false;
  std::uint32_t exitCode = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual ExecuteResult Execute(const std::vector<std::string>& args, ControlRequests& requests,
                                StatusSink& status) = 0;
  // Called instead of `Execute` when the service's control handler cannot be registered: the
  // service can then report nothing to the manager, not even its stop.
  virtual void ControlHandlerFailed(const Error& error) = 0;
};

// Hands `handler` to the service dispatcher under `name`; returns once the service has stopped.
Result<void> runAsService(const std::string& name, ServiceHandler& handler);

// --- Registration ------------------------------------------------------------------------------

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;  // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t kServiceAutoStart = 2;           // SERVICE_AUTO_START
inline constexpr std::uint32_t kServiceErrorIgnore = 0;         // SERVICE_ERROR_IGNORE
inline constexpr std::uint32_t kScActionRestart = 1;            // SC_ACTION_RESTART

// What CreateService receives. Empty texts are passed as "none" (null) to the API.
struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t startType = kServiceAutoStart;
  std::uint32_t errorControl = kServiceErrorIgnore;
  std::string binaryPathName;  // the command line the manager starts, already quoted
  std::string account;         // "LocalSystem"
  bool operator==(const ServiceConfig&) const = default;
};

struct ScAction {
  std::uint32_t type = 0;
  std::uint32_t delayMs = 0;
  bool operator==(const ScAction&) const = default;
};

// SERVICE_FAILURE_ACTIONS; empty texts mean "none".
struct FailureActions {
  std::uint32_t resetPeriodSeconds = 0;
  std::string rebootMessage;
  std::string command;
  std::vector<ScAction> actions;
  bool operator==(const FailureActions&) const = default;
};

// An open manager or service handle; 0 is never a valid one.
using ScHandle = std::uintptr_t;

// The registration calls of the service control manager API, one method per call, each failing
// with the platform's message.
class Scm {
 public:
  virtual ~Scm() = default;
  virtual Result<ScHandle> openManager() = 0;  // OpenSCManager, SC_MANAGER_ALL_ACCESS
  virtual Result<ScHandle> openService(ScHandle manager, const std::string& name) = 0;
  virtual Result<ScHandle> createService(ScHandle manager, const ServiceConfig& config) = 0;
  virtual Result<void> setDescription(ScHandle service, const std::string& description) = 0;
  virtual Result<void> setFailureActions(ScHandle service, const FailureActions& actions) = 0;
  virtual Result<void> stop(ScHandle service) = 0;  // ControlService, SERVICE_CONTROL_STOP
  // QueryServiceStatus: the current state (kServiceStopped, kServiceRunning, ...).
  virtual Result<std::uint32_t> queryState(ScHandle service) = 0;
  // ChangeServiceConfig: every value of `config` but the name replaces the registered one.
  virtual Result<void> changeConfig(ScHandle service, const ServiceConfig& config) = 0;
  // SetServiceObjectSecurity with the discretionary access list of `sddl`.
  virtual Result<void> setSecurity(ScHandle service, const std::string& sddl) = 0;
  virtual Result<void> deleteService(ScHandle service) = 0;
  virtual void close(ScHandle handle) = 0;
};

// An open manager or service handle that closes itself through `Scm::close` when it goes out of
// scope. Declared after the manager whose services it holds, a service handle is closed first.
class ScopedScHandle {
 public:
  ScopedScHandle() = default;
  ScopedScHandle(Scm& scm, ScHandle handle) : owner(&scm), value(handle) {}
  ScopedScHandle(ScopedScHandle&& other) noexcept
      : owner(other.owner), value(std::exchange(other.value, 0)) {}
  ScopedScHandle& operator=(ScopedScHandle&& other) noexcept {
    if (this != &other) {
      reset();
      owner = other.owner;
      value = std::exchange(other.value, 0);
    }
    return *this;
  }
  ScopedScHandle(const ScopedScHandle&) = delete;
  ScopedScHandle& operator=(const ScopedScHandle&) = delete;
  ~ScopedScHandle() { reset(); }

  ScHandle get() const { return value; }
  explicit operator bool() const { return value != 0; }

 private:
  void reset() {
    if (value != 0) owner->close(std::exchange(value, 0));
  }

  Scm* owner = nullptr;
  ScHandle value = 0;
};

// The machine's service control manager; off Windows every call fails.
Scm& systemScm();

}  // namespace tessaril::platform
