// The Windows half of what the simulated world needs from the platform: enough for the stand-ins,
// cross-built as Windows programs to lie beside the Windows service. The world fixture, which
// starts the service and uses the rest of sim_platform.h, runs on the Linux side only.
#include <winsock2.h>
// After winsock2.h, which must come first:
#include <windows.h>

#include <string>

#include "sim_platform.h"

namespace tessaril::sim {

namespace {

// Creation time of the process as one number; with the id it names the process uniquely.
std::string creationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
  return std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                        created.dwLowDateTime);
}

// Opens the process named by `identity` if it still runs.
HANDLE openLive(const std::string& identity, DWORD access) {
  const int pid = pidOf(identity);
  if (pid <= 0) return nullptr;
  HANDLE h =
      OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return nullptr;
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code) || code != STILL_ACTIVE ||
      identity != std::to_string(pid) + ":" + creationTime(h)) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

}  // namespace

std::string selfIdentity() {
  return std::to_string(GetCurrentProcessId()) + ":" + creationTime(GetCurrentProcess());
}

bool isAlive(const std::string& identity) {
  HANDLE h = openLive(identity, 0);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

bool killProcess(const std::string& identity) {
  HANDLE h = openLive(identity, PROCESS_TERMINATE | SYNCHRONIZE);
  if (h == nullptr) return false;
  const bool ok = TerminateProcess(h, 1) != 0;
  // Gone from the process list before the caller looks again.
  WaitForSingleObject(h, 5000);
  CloseHandle(h);
  return ok;
}

std::filesystem::path ownProgram() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::wstring(path, n);
}

bool appendLine(const std::filesystem::path& file, std::string_view line) {
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool ok =
      WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) && n == line.size();
  CloseHandle(h);
  return ok;
}

std::string serveForever(int port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return "WSAStartup failed";
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return "socket: error " + std::to_string(WSAGetLastError());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 1 || port > 65535 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s, 64) != 0) {
    return "listen 127.0.0.1:" + std::to_string(port) + ": error " +
           std::to_string(WSAGetLastError());
  }
  for (;;) {
    const SOCKET client = accept(s, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    // A SOCKS 5 greeting gets the core's choice, "no authentication"; a bare connect is closed.
    const DWORD wait = 500;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
    char greeting[3];
    if (recv(client, greeting, sizeof greeting, MSG_WAITALL) == 3 && greeting[0] == 5) {
      const char choice[2] = {5, 0};
      send(client, choice, sizeof choice, 0);
    }
    closesocket(client);
  }
}

void waitForever() {
  for (;;) Sleep(INFINITE);
}

int runProgram(const std::string& program, const std::vector<std::string>& args) {
  // The stand-ins' arguments hold no quotes, so quoting those with blanks is enough.
  const auto quoted = [](const std::string& a) {
    return a.find_first_of(" \t") == std::string::npos && !a.empty() ? a : '"' + a + '"';
  };
  std::string commandLine = quoted(program);
  for (const auto& a : args) commandLine += ' ' + quoted(a);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace tessaril::sim
