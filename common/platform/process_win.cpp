#include <utility>

#include "common/platform/command_line.h"
#include "common/platform/process.h"
#include "common/platform/win32.h"

namespace tessaril::platform {

using win32::Handle;

struct Process::Impl {
  Handle process;
  DWORD pid = 0;
  Handle out;  // read end of the captured standard output, or empty
  bool ended = false;
  std::string output;
};

namespace {

// An inheritable handle on the null device.
Handle nullDevice(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                            0, nullptr));
}

// Lets the child inherit exactly `handles`: with plain inheritance it would also get every other
// inheritable handle of this process, such as a pipe meant for a child started by another task at
// the same moment (whose reader would then never see the end of its output).
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> inherited) : handles(std::move(inherited)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage.resize(size);
    list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    ready = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
            UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                      handles.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~InheritList() { DeleteProcThreadAttributeList(list); }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  bool ok() const { return ready; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list; }

 private:
  std::vector<HANDLE> handles;
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  bool ready = false;
};

}  // namespace

Process::Process(std::unique_ptr<Impl> state) : impl(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::start(const ProcessSpec& launch) {
  auto failWith = [&](Error e) -> Result<Process> {
    return fail(launch.program + ": " + e.message());
  };
  Handle in = nullDevice(GENERIC_READ);
  Handle err = nullDevice(GENERIC_WRITE);
  Handle outRead, outWrite;
  if (launch.captureOutput) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return failWith(win32::lastError());
    outRead.reset(r);
    outWrite.reset(w);
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  } else {
    outWrite = nullDevice(GENERIC_WRITE);
  }
  if (!in || !outWrite || !err) return failWith(win32::lastError());

  // The first element of the command line may be a bare name: the platform then searches the
  // program's own directory, the system directories and the search path, adding ".exe".
  std::wstring commandLine = win32::wide(windowsCommandLine(launch.program, launch.args));
  const std::wstring dir = launch.workingDir.empty() ? std::wstring() : launch.workingDir.wstring();

  InheritList inherit({in.get(), outWrite.get(), err.get()});
  if (!inherit.ok()) return failWith(win32::lastError());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = err.get();
  if (launch.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = inherit.get();

  PROCESS_INFORMATION pi{};
  const DWORD flags =
      EXTENDED_STARTUPINFO_PRESENT | (launch.noConsoleWindow ? CREATE_NO_WINDOW : DWORD{0});
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return failWith(win32::lastError());
  }
  CloseHandle(pi.hThread);
  auto state = std::make_unique<Impl>();
  state->process.reset(pi.hProcess);
  state->pid = pi.dwProcessId;
  // Our copy of the write end must go, or the reader would never see the end of the output.
  outWrite.reset();
  state->out = std::move(outRead);
  return Process(std::move(state));
}

int Process::pid() const {
  return static_cast<int>(impl->pid);
}

const std::string& Process::output() const {
  return impl->output;
}

Result<int> Process::wait() {
  if (impl->ended) return fail("process " + std::to_string(impl->pid) + " already ended");
  if (impl->out) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(impl->out.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      impl->output.append(buf, n);
    }
    impl->out.reset();
  }
  if (WaitForSingleObject(impl->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return fail("wait: " + win32::lastError().message());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(impl->process.get(), &code)) {
    return fail("exit code: " + win32::lastError().message());
  }
  impl->ended = true;
  return static_cast<int>(code);
}

bool Process::running() {
  if (impl->ended) return false;
  return WaitForSingleObject(impl->process.get(), 0) == WAIT_TIMEOUT;
}

Result<void> Process::terminate() {
  if (impl->ended || WaitForSingleObject(impl->process.get(), 0) == WAIT_OBJECT_0) {
    impl->ended = true;
    return fail("process " + std::to_string(impl->pid) + " already ended");
  }
  if (!TerminateProcess(impl->process.get(), 1)) {
    return fail("terminate: " + win32::lastError().message());
  }
  // Termination completes asynchronously; wait briefly so the image name is gone from the
  // process list before tear-down looks for it.
  WaitForSingleObject(impl->process.get(), 5000);
  impl->ended = true;
  return {};
}

}  // namespace tessaril::platform
