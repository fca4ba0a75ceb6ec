#pragma once

// What the Windows halves of both programs share: owning handles, text conversion, error texts,
// the TCP table. Included only by *_win.cpp.

#include <windows.h>
#include <winsock2.h>
// These need windows.h before them.
#include <iphlpapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace tessaril::platform::win32 {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// The system's text for a Windows error code, without the trailing line break
// ("The specified service does not exist as an installed service.").
std::string errorMessage(DWORD code);

// An Error with the text of GetLastError().
Error lastError();

// Whether this runs under Wine. Its ntdll has an export that the system's own cannot be given.
bool runningUnderWine();

// A function of a DLL that is not one of the system's known DLLs, or null when the system has no
// such DLL or function. Imported at load time such a DLL would be looked for in the program's
// folder first, so it is loaded from System32 only, when first needed, and stays loaded.
void* systemFunction(const wchar_t* dll, const char* name);
template <class Function>
Function systemFunction(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Function>(systemFunction(dll, name));
}
// One of IPHLPAPI.DLL.
template <class Function>
Function iphlpapi(const char* name) {
  return systemFunction<Function>(L"iphlpapi.dll", name);
}

// One of the system's TCP tables (GetExtendedTcpTable), for IPv4 or IPv6. Under Wine every row
// names process 0 as its owner.
Result<std::vector<char>> tcpTable(ULONG family, TCP_TABLE_CLASS kind);

// The owner of the IPv4 connection whose local end is `localPort` and remote end `remotePort`,
// both on 127.0.0.1; 0 when the system names none (Wine).
Result<DWORD> loopbackConnectionOwner(unsigned short localPort, unsigned short remotePort);

// The same connection's owner with the time its socket was made (a FILETIME count; 0 when the
// system gives none): a process that started later cannot have made it, whatever its pid.
struct ConnectionOrigin {
  DWORD pid = 0;
  ULONGLONG created = 0;
};
Result<ConnectionOrigin> loopbackConnectionOrigin(unsigned short localPort,
                                                  unsigned short remotePort);

// Closes a kernel handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : handle(h) {}
  Handle(Handle&& other) noexcept : handle(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle; }
  explicit operator bool() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = handle;
    handle = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(handle);
    handle = h;
  }

 private:
  HANDLE handle = nullptr;
};

// Closes a service manager or service handle when it goes out of scope.
struct CloseServiceHandleDeleter {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, CloseServiceHandleDeleter>;

}  // namespace tessaril::platform::win32
