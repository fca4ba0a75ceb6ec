/*
 * Follows the /proc/self/exe link to the running program's file; a failed lookup comes back as an
 * error value.
 */
#include <filesystem>
#include <system_error>

#include "platform/program_path.h"

namespace tessaril::app::platform {

Result<std::string> ownProgramPath() {
  std::error_code error;
  const auto path = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return tessaril::fail("own program path: " + error.message());
  return path.string();
}

}  // namespace tessaril::app::platform
