#include "common/platform/win32.h"
#include "platform/filesystem.h"

namespace tessaril::platform {

namespace {

HANDLE handle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

}  // namespace

Result<std::filesystem::path> executablePath() {
  // The path may be longer than MAX_PATH; grow until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(win32::lastError());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<FileHandle> openForAppend(const std::filesystem::path& path) {
  // Append-only access: every write lands at the current end of the file, also when another
  // process appends at the same time.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::lastError());
  return reinterpret_cast<FileHandle>(h);
}

FileHandle standardError() {
  return reinterpret_cast<FileHandle>(GetStdHandle(STD_ERROR_HANDLE));
}

void writeAll(FileHandle file, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(handle(file), data.data(), static_cast<DWORD>(data.size()), &n, nullptr) ||
        n == 0) {
      return;
    }
    data.remove_prefix(n);
  }
}

void closeFile(FileHandle file) {
  CloseHandle(handle(file));
}

}  // namespace tessaril::platform
