/*
 * Identifies the user by the security identifier in a process token, and keeps the sign-in entry
 * as a value under the user's Run key. The session key and the pipe peer check both read tokens
 * through tokenUser and sidOf. The three entry functions work on the same key and value name, and
 * turn registry status codes into errors through registryError.
 */
#include "common/platform/win32.h"
// After windows.h, which win32.h brings:
#include <sddl.h>

#include <vector>

#include "platform/desktop_session.h"

namespace tessaril::app::platform {

namespace win32 = tessaril::platform::win32;

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The TOKEN_USER of a process's token; empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  win32::Handle token(raw);
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it is made for the size it reports, since a
  // security identifier varies in length.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {};
  }
  return buffer;
}

// The result points into `user`, so the buffer must be non-empty and must outlive every use of the
// pointer.
PSID sidOf(std::vector<unsigned char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// Registry functions return their status instead of setting the thread's last error, which is
// where lastError looks for it.
Error registryError(LSTATUS status) {
  SetLastError(static_cast<DWORD>(status));
  return win32::lastError();
}

}  // namespace

Result<std::string> userSessionKey() {
  auto user = tokenUser(GetCurrentProcess());
  if (user.empty()) return tessaril::fail("user session", win32::lastError());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sidOf(user), &text)) {
    return tessaril::fail("user session", win32::lastError());
  }
  std::string key = win32::utf8(text);
  // ConvertSidToStringSidW allocates the text, and the caller has to release it with LocalFree.
  LocalFree(text);
  DWORD session = 0;
  // If the session number cannot be read, the key is the security identifier alone.
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) key += "-s" + std::to_string(session);
  return key;
}

bool localPeerIsThisUser(std::intptr_t descriptor) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(descriptor), &pid)) return false;
  // Another user's process cannot even be opened for this without administrator rights.
  win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  auto peer = tokenUser(process.get());
  auto self = tokenUser(GetCurrentProcess());
  // The empty checks come first because sidOf must not read an empty buffer; an unreadable token
  // on either side counts as another user.
  return !peer.empty() && !self.empty() && EqualSid(sidOf(peer), sidOf(self));
}

bool startupEntrySupported() {
  return true;
}

Result<void> setStartupEntry(const std::string& programPath) {
  const std::wstring command = win32::wide(startupCommand(programPath));
  const std::wstring name = win32::wide(kStartupValueName);
  // The size is in bytes and includes the terminating null: a command of 10 characters is passed
  // as 22 bytes.
  const LSTATUS status =
      RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), REG_SZ, command.c_str(),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return tessaril::fail("start at sign-in", registryError(status));
  return {};
}

Result<void> removeStartupEntry() {
  const std::wstring name = win32::wide(kStartupValueName);
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str());
  // A missing value or key is already the wanted result, so it counts as success.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return tessaril::fail("start at sign-in", registryError(status));
  }
  return {};
}

Result<std::optional<std::string>> startupEntry() {
  const std::wstring name = win32::wide(kStartupValueName);
  DWORD size = 0;
  // Asks for the size alone; the type filter makes a value that is not a REG_SZ string a failure.
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr,
                                nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  if (status != ERROR_SUCCESS) return tessaril::fail("start at sign-in", registryError(status));
  // One character more than reported: 22 bytes give 11 + 1 = 12 characters.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr,
                        value.data(), &size);
  if (status != ERROR_SUCCESS) return tessaril::fail("start at sign-in", registryError(status));
  // Cuts the terminator and the spare characters, which would otherwise end up in the returned
  // text.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return std::optional<std::string>(win32::utf8(value));
}

}  // namespace tessaril::app::platform
