#pragma once

// The files the service writes itself (its log): handles, appending writes, its own path.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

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

}  // namespace tessaril::platform
