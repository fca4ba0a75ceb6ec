#include "common/platform/win32.h"
// After windows.h, which win32.h brings:
#include <sddl.h>

#include <vector>

#include "platform/desktop_session.h"

namespace tessaril::app::platform {

namespace win32 = tessaril::platform::win32;

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

Error registryError(LSTATUS status) {
  SetLastError(static_cast<DWORD>(status));
  return win32::lastError();
}

}  // namespace

Result<std::string> userSessionKey() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return tessaril::fail("user session", win32::lastError());
  }
  win32::Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return tessaril::fail("user session", win32::lastError());
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return tessaril::fail("user session", win32::lastError());
  }
  std::string key = win32::utf8(text);
  LocalFree(text);
  DWORD session = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) key += "-s" + std::to_string(session);
  return key;
}

bool startupEntrySupported() {
  return true;
}

Result<void> setStartupEntry(const std::string& programPath) {
  const std::wstring command = win32::wide(startupCommand(programPath));
  const std::wstring name = win32::wide(kStartupValueName);
  const LSTATUS status =
      RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), REG_SZ, command.c_str(),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return tessaril::fail("start at sign-in", registryError(status));
  return {};
}

Result<void> removeStartupEntry() {
  const std::wstring name = win32::wide(kStartupValueName);
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return tessaril::fail("start at sign-in", registryError(status));
  }
  return {};
}

Result<std::optional<std::string>> startupEntry() {
  const std::wstring name = win32::wide(kStartupValueName);
  DWORD size = 0;
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr,
                                nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  if (status != ERROR_SUCCESS) return tessaril::fail("start at sign-in", registryError(status));
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr,
                        value.data(), &size);
  if (status != ERROR_SUCCESS) return tessaril::fail("start at sign-in", registryError(status));
  value.resize(wcsnlen(value.c_str(), value.size()));
  return std::optional<std::string>(win32::utf8(value));
}

}  // namespace tessaril::app::platform
