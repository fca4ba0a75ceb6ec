#pragma once

// A file only the service's own account can read: the proxy core's configuration.

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tessaril::platform {

// Creates or replaces the file at `path` with `content`, so that only the service's own account
// (and on Windows the Administrators group) can read it: it holds a secret. The file is replaced
// whole; a reader never sees a half-written one.
Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view content);

}  // namespace tessaril::platform
