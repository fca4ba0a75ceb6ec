/*
 * Runs a ServiceHandler under the Windows service dispatcher and carries out registration through
 * the service control manager API. runAsService publishes a Dispatch in a global and blocks in the
 * dispatcher, which starts serviceMain on another thread; that registers controlHandler and then
 * calls Execute. Control codes are queued by controlHandler and taken out through next, while
 * status reports go straight to the manager, with one mutex guarding the queue and the last
 * status. The registration half keeps no state of its own and turns API failures into errors.
 */
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/platform/win32.h"
#include "platform/service_manager.h"

namespace tessaril::platform {

using win32::wide;

namespace {

// Control codes from the manager's handler thread to `Execute`, and status reports back. Each
// request carries the status last reported, which an interrogation answers with.
class ServiceChannel : public ControlRequests, public StatusSink {
 public:
  // Must come before the first report, which uses this handle. No lock is needed: Execute has not
  // started, and push, which may already be running, does not touch the handle.
  void attach(SERVICE_STATUS_HANDLE handle) { statusHandle = handle; }

  // Only queues the code, so the manager's callback returns without waiting for Execute to act on
  // it. Codes keep their arrival order, and repeated ones are not merged.
  void push(DWORD code, DWORD event = 0, DWORD session = 0) {
    {
      std::lock_guard lock(mu);
      codes.push_back({code, event, session});
    }
    cv.notify_one();
  }

  // Ends the wait in next for good. Codes already queued are still handed out before it returns
  // nullopt.
  void closeRequests() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }

  std::optional<ControlRequest> next() override {
    std::unique_lock lock(mu);
    // The condition is tested before sleeping and after each wake, so a code pushed earlier is not
    // missed and a spurious wake is ignored.
    cv.wait(lock, [&] { return closed || !codes.empty(); });
    if (codes.empty()) return std::nullopt;
    const Pushed pushed = codes.front();
    codes.pop_front();
    // The status is the one known now, not when the code was pushed: a code queued under state 2
    // carries state 4 if that was reported in between.
    return ControlRequest{
        .code = pushed.code, .current = last, .event = pushed.event, .session = pushed.session};
  }

  // The lock is held through SetServiceStatus, so the stored status and the manager's view change
  // in the same order even if several threads report.
  void report(const ServiceStatus& status) override {
    std::lock_guard lock(mu);
    last = status;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = status.currentState;
    s.dwControlsAccepted = status.controlsAccepted;
    s.dwCheckPoint = status.checkPoint;
    s.dwWaitHint = status.waitHint;
    SetServiceStatus(statusHandle, &s);
  }

  // The final status; reported by the caller with no lock held, since the dispatcher may return,
  // and this channel go, as soon as it is reported.
  static SERVICE_STATUS stopped(const ExecuteResult& result) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = SERVICE_STOPPED;
    // For example, {true, 3} gives ERROR_SERVICE_SPECIFIC_ERROR with 3 as the specific code, while
    // {false, 5} gives plain Win32 error 5.
    if (result.serviceSpecific) {
      s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      s.dwServiceSpecificExitCode = result.exitCode;
    } else {
      s.dwWin32ExitCode = result.exitCode;
    }
    return s;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  struct Pushed {
    DWORD code, event, session;
  };
  std::deque<Pushed> codes;
  bool closed = false;
  // All zeros until the first report, so a request taken before then carries state 0.
  ServiceStatus last;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
};

// The dispatcher calls ServiceMain without a context, so the one service of this process is
// reached through here while runAsService runs.
struct Dispatch {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  ServiceChannel channel;
};
Dispatch* current = nullptr;

// The context is the channel that serviceMain registered. NO_ERROR means the control was accepted,
// not that Execute has acted on it.
DWORD WINAPI controlHandler(DWORD control, DWORD eventType, void* eventData, void* context) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE:
      static_cast<ServiceChannel*>(context)->push(control);
      return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE:
      // The notification lives only during this call: its session number is copied.
      if (eventData != nullptr) {
        // A log-off of session 2, for example, is queued as code 14, event 6, session 2.
        static_cast<ServiceChannel*>(context)->push(
            control, eventType, static_cast<WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId);
      }
      return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
      static_cast<ServiceChannel*>(context)->push(control, eventType, 0);
      return NO_ERROR;
    default:
      // Pause and continue end up here, so they are refused and never reach Execute.
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  // Never null here: runAsService sets the pointer before it starts the dispatcher and clears it
  // only after the dispatcher returns.
  Dispatch& d = *current;
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(d.name.c_str(), controlHandler, &d.channel);
  if (handle == nullptr) {
    // Without a status handle no status can be reported, the final stop included.
    d.handler->ControlHandlerFailed(win32::lastError());
    return;
  }
  d.channel.attach(handle);
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win32::utf8(argv[i]));
  // The one channel is passed twice, as the source of requests and as the sink for status reports.
  const ExecuteResult result = d.handler->Execute(args, d.channel, d.channel);
  d.channel.closeRequests();
  SERVICE_STATUS last = ServiceChannel::stopped(result);
  // The last thing this thread does: the dispatcher may return, and `d` go, at once.
  SetServiceStatus(handle, &last);
}

// Handles cross the platform-neutral interface as integers; these two casts convert them without
// loss.
SC_HANDLE sc(ScHandle h) {
  return reinterpret_cast<SC_HANDLE>(h);
}
ScHandle sc(SC_HANDLE h) {
  return reinterpret_cast<ScHandle>(h);
}

// Empty text is "none" to the API.
const wchar_t* orNull(const std::wstring& s) {
  return s.empty() ? nullptr : s.c_str();
}

class WindowsScm : public Scm {
 public:
  Result<ScHandle> openManager() override {
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The error is read straight after the failed call, before another API call can replace it.
    if (h == nullptr) return std::unexpected(win32::lastError());
    return sc(h);
  }

  Result<ScHandle> openService(ScHandle manager, const std::string& name) override {
    SC_HANDLE h = OpenServiceW(sc(manager), wide(name).c_str(), SERVICE_ALL_ACCESS);
    if (h == nullptr) return std::unexpected(win32::lastError());
    return sc(h);
  }

  Result<ScHandle> createService(ScHandle manager, const ServiceConfig& c) override {
    // Named variables rather than temporaries, because orNull returns a pointer into the string it
    // is given.
    const std::wstring name = wide(c.name), display = wide(c.displayName),
                       path = wide(c.binaryPathName), account = wide(c.account);
    SC_HANDLE h = CreateServiceW(sc(manager), name.c_str(), orNull(display), SERVICE_ALL_ACCESS,
                                 c.serviceType, c.startType, c.errorControl, path.c_str(), nullptr,
                                 nullptr, nullptr, orNull(account), nullptr);
    if (h == nullptr) return std::unexpected(win32::lastError());
    return sc(h);
  }

  Result<void> setDescription(ScHandle service, const std::string& description) override {
    std::wstring text = wide(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    if (!ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_DESCRIPTION, &info)) {
      return std::unexpected(win32::lastError());
    }
    return {};
  }

  Result<void> setFailureActions(ScHandle service, const FailureActions& a) override {
    std::wstring reboot = wide(a.rebootMessage), command = wide(a.command);
    std::vector<SC_ACTION> actions;
    for (const auto& action : a.actions) {
      // Copied into the API's own structure type; the vector and both strings must live until
      // ChangeServiceConfig2W returns, since info only points at them.
      actions.push_back({static_cast<SC_ACTION_TYPE>(action.type), action.delayMs});
    }
    SERVICE_FAILURE_ACTIONSW info{};
    info.dwResetPeriod = a.resetPeriodSeconds;
    info.lpRebootMsg = reboot.empty() ? nullptr : reboot.data();
    info.lpCommand = command.empty() ? nullptr : command.data();
    info.cActions = static_cast<DWORD>(actions.size());
    info.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(sc(service), SERVICE_CONFIG_FAILURE_ACTIONS, &info)) {
      return std::unexpected(win32::lastError());
    }
    return {};
  }

  // Success means the stop request was delivered. The service may still be stopping, which
  // queryState shows as state 3 until it reaches 1.
  Result<void> stop(ScHandle service) override {
    SERVICE_STATUS status{};
    if (!ControlService(sc(service), SERVICE_CONTROL_STOP, &status)) {
      return std::unexpected(win32::lastError());
    }
    return {};
  }

  Result<std::uint32_t> queryState(ScHandle service) override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(sc(service), &status)) return std::unexpected(win32::lastError());
    return status.dwCurrentState;
  }

  // The name in the config is not used: the handle decides which service changes. The three nulls
  // leave load order group, tag and dependencies as registered.
  Result<void> changeConfig(ScHandle service, const ServiceConfig& c) override {
    const std::wstring display = wide(c.displayName), path = wide(c.binaryPathName),
                       account = wide(c.account);
    // An empty password with LocalSystem: the account has none.
    if (!ChangeServiceConfigW(sc(service), c.serviceType, c.startType, c.errorControl, path.c_str(),
                              nullptr, nullptr, nullptr, orNull(account), L"", orNull(display))) {
      return std::unexpected(win32::lastError());
    }
    return {};
  }

  Result<void> setSecurity(ScHandle service, const std::string& sddl) override {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      return std::unexpected(win32::lastError());
    }
    // The flag limits the change to the discretionary access list; owner, group and audit settings
    // stay as they are.
    const BOOL ok = SetServiceObjectSecurity(sc(service), DACL_SECURITY_INFORMATION, descriptor);
    // Read before LocalFree, which may change the thread's last error. The value counts only when
    // the call failed.
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!ok) return fail(win32::errorMessage(error));
    return {};
  }

  Result<void> deleteService(ScHandle service) override {
    if (!DeleteService(sc(service))) return std::unexpected(win32::lastError());
    return {};
  }

  void close(ScHandle handle) override { CloseServiceHandle(sc(handle)); }
};

}  // namespace

// The Dispatch lives on this stack frame, which is enough because the call blocks until the
// service has stopped. The handler must stay alive just as long.
Result<void> runAsService(const std::string& name, ServiceHandler& handler) {
  Dispatch dispatch;
  dispatch.name = wide(name);
  dispatch.handler = &handler;
  current = &dispatch;
  // The null entry marks the end of the table.
  SERVICE_TABLE_ENTRYW table[] = {{dispatch.name.data(), serviceMain}, {nullptr, nullptr}};
  const bool ok = StartServiceCtrlDispatcherW(table);
  // Kept at once for the message below. In a process the manager did not start, the dispatcher
  // call fails and serviceMain never runs.
  const DWORD error = GetLastError();
  current = nullptr;
  if (!ok) return fail(win32::errorMessage(error));
  return {};
}

Scm& systemScm() {
  static WindowsScm scm;
  return scm;
}

}  // namespace tessaril::platform
