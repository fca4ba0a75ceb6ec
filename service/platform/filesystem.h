#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace tessaril::platform {

// A file handle of the platform: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;

// Full path of the running executable.
Result<std::filesystem::path> executablePath();

// Opens `path` write-only for appending: every write lands at the end of the file, also when
// another process appends too. A missing file is created with permission bits 0644.
Result<FileHandle> openForAppend(const std::filesystem::path& path);

FileHandle standardError();

// Writes all of `data`, in one system call where the platform allows; failures are ignored
// (there is nowhere left to report them).
void writeAll(FileHandle file, std::string_view data);

void closeFile(FileHandle file);

// The path that UTF-8 text names. A path made from a plain std::string is read byte by byte on
// Windows, so a directory such as "C:\Users\山田" would become one that does not exist.
inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The UTF-8 text of `path`, which is what process creation and the log take. `path.string()`
// would use the ANSI code page on Windows and fail on, or garble, a folder named in Japanese.
inline std::string utf8Text(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace tessaril::platform
