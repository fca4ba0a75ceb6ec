/*
 * Reports every service as not registered, whatever its name.
 */
#include "platform/installed_service.h"

namespace tessaril::app::platform {

Result<std::optional<std::string>> installedServiceProgram(const std::string&) {
  return std::nullopt;
}

}  // namespace tessaril::app::platform
