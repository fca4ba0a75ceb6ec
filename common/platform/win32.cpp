#include "common/platform/win32.h"

namespace tessaril::platform::win32 {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string errorMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n != 0 ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "Windows error " + std::to_string(code);
  return utf8(text);
}

Error lastError() {
  return Error(errorMessage(GetLastError()));
}

bool runningUnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

Result<std::vector<char>> tcpTable(ULONG family, TCP_TABLE_CLASS kind) {
  std::vector<char> buffer(16 * 1024);
  // The table may grow between the call that sizes it and the one that reads it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto size = static_cast<DWORD>(buffer.size());
    const DWORD rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, kind, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return fail("read the TCP table: " + errorMessage(rc));
    buffer.resize(size + 4096);
  }
  return fail("read the TCP table: it keeps growing");
}

Result<DWORD> loopbackConnectionOwner(unsigned short localPort, unsigned short remotePort) {
  auto table = tcpTable(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS);
  if (!table) return std::unexpected(table.error());
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
  const DWORD loopback = htonl(INADDR_LOOPBACK);
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == localPort &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == remotePort &&
        row.dwLocalAddr == loopback && row.dwRemoteAddr == loopback) {
      return row.dwOwningPid;
    }
  }
  return fail("no connection from port " + std::to_string(localPort) + " to port " +
              std::to_string(remotePort) + " in the system's table");
}

}  // namespace tessaril::platform::win32
