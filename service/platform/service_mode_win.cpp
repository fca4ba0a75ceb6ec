#include <map>

#include "common/platform/win32.h"
#include "platform/service_mode.h"

namespace tessaril::platform {

Result<bool> startedByServiceManager() {
  win32::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return fail("process snapshot: " + win32::lastError().message());

  // Parent and image name of every process, read once.
  struct Entry {
    DWORD parent;
    std::wstring image;
  };
  std::map<DWORD, Entry> processes;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snapshot.get(), &e); more;
       more = Process32NextW(snapshot.get(), &e)) {
    processes[e.th32ProcessID] = {e.th32ParentProcessID, e.szExeFile};
  }
  const auto self = processes.find(GetCurrentProcessId());
  if (self == processes.end()) return fail("process snapshot: own process not listed");
  const auto parent = processes.find(self->second.parent);
  // A parent that has already ended is not the service control manager, which never ends.
  if (parent == processes.end()) return false;
  const std::wstring& image = parent->second.image;
  const auto slash = image.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? image : image.substr(slash + 1);
  return _wcsicmp(name.c_str(), L"services.exe") == 0;
}

}  // namespace tessaril::platform
