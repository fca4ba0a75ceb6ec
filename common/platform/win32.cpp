/*
 * Wraps Win32 calls behind standard strings and Result values. The two text converters feed the
 * rest: error codes become UTF-8 messages through errorMessage, and the TCP table code puts those
 * messages into its failures. A connection lookup resolves the table function from System32, reads
 * the whole table into a byte buffer, then scans its rows for one port pair on 127.0.0.1.
 */
#include "common/platform/win32.h"

namespace tessaril::platform::win32 {

std::wstring wide(std::string_view utf8) {
  // Empty input returns early because MultiByteToWideChar fails on a length of zero.
  if (utf8.empty()) return {};
  // The first call only counts, the second converts. With an explicit length no terminator is
  // counted or written: the two bytes of "é" give n = 1.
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
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, hence the cast of &buffer; the text must go back through LocalFree. IGNORE_INSERTS
  // leaves placeholders such as %1 alone, as no arguments are passed for them.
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

// Call this straight after the failing call: another API call in between may replace the thread's
// error code.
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

void* systemFunction(const wchar_t* dll, const char* name) {
  // Each load adds to the module's count: it is never unloaded, as the functions handed out
  // may be called at any time.
  const HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(module, name));
}

namespace {

using GetExtendedTcpTableFunction = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS,
                                                   ULONG);
GetExtendedTcpTableFunction getExtendedTcpTable() {
  static const auto function = iphlpapi<GetExtendedTcpTableFunction>("GetExtendedTcpTable");
  return function;
}

}  // namespace

Result<std::vector<char>> tcpTable(ULONG family, TCP_TABLE_CLASS kind) {
  const auto read = getExtendedTcpTable();
  if (read == nullptr) return fail("read the TCP table: " + lastError().message());
  std::vector<char> buffer(16 * 1024);
  // The table may grow between the call that sizes it and the one that reads it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto size = static_cast<DWORD>(buffer.size());
    const DWORD rc = read(buffer.data(), &size, FALSE, family, kind, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return fail("read the TCP table: " + errorMessage(rc));
    // On ERROR_INSUFFICIENT_BUFFER, size holds the bytes needed; the extra 4096 leave room for new
    // connections. A need of 20000 gives a buffer of 24096. The buffer may thus be longer than the
    // table, so readers must go by its entry count.
    buffer.resize(size + 4096);
  }
  return fail("read the TCP table: it keeps growing");
}

namespace {

// The row of an IPv4 connection table (MIB_TCPTABLE_OWNER_PID or _OWNER_MODULE) whose ends are
// the two ports on 127.0.0.1.
template <class Table>
Result<std::remove_cvref_t<decltype(std::declval<Table>().table[0])>> loopbackRow(
    TCP_TABLE_CLASS kind, std::vector<char>& table, unsigned short localPort,
    unsigned short remotePort) {
  auto read = tcpTable(AF_INET, kind);
  if (!read) return std::unexpected(read.error());
  table = std::move(*read);
  const auto* rows = reinterpret_cast<const Table*>(table.data());
  // The table keeps addresses in network byte order, so the constant is converted once instead of
  // every row.
  const DWORD loopback = htonl(INADDR_LOOPBACK);
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    // Only the low 16 bits of the port fields hold the port, in network order; the cast drops the
    // upper bits, which may be undefined.
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == localPort &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == remotePort &&
        row.dwLocalAddr == loopback && row.dwRemoteAddr == loopback) {
      return row;
    }
  }
  return fail("no connection from port " + std::to_string(localPort) + " to port " +
              std::to_string(remotePort) + " in the system's table");
}

}  // namespace

// Both ends of a loopback connection can have a row, with the ports mirrored. The argument order
// picks the process: (50000, 1080) finds the owner of the socket on port 50000, (1080, 50000) that
// of its peer.
Result<DWORD> loopbackConnectionOwner(unsigned short localPort, unsigned short remotePort) {
  std::vector<char> table;
  auto row = loopbackRow<MIB_TCPTABLE_OWNER_PID>(TCP_TABLE_OWNER_PID_CONNECTIONS, table, localPort,
                                                 remotePort);
  if (!row) return std::unexpected(row.error());
  return row->dwOwningPid;
}

Result<ConnectionOrigin> loopbackConnectionOrigin(unsigned short localPort,
                                                  unsigned short remotePort) {
  std::vector<char> table;
  // The module table is read here because rows of the PID table carry no creation time.
  auto row = loopbackRow<MIB_TCPTABLE_OWNER_MODULE>(TCP_TABLE_OWNER_MODULE_CONNECTIONS, table,
                                                    localPort, remotePort);
  if (!row) return std::unexpected(row.error());
  return ConnectionOrigin{row->dwOwningPid,
                          static_cast<ULONGLONG>(row->liCreateTimestamp.QuadPart)};
}

}  // namespace tessaril::platform::win32
