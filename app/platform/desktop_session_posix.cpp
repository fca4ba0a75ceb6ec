#include <unistd.h>

#include "platform/desktop_session.h"

namespace tessaril::app::platform {

Result<std::string> userSessionKey() {
  return std::to_string(getuid());
}

bool startupEntrySupported() {
  return false;
}

Result<void> setStartupEntry(const std::string&) {
  return tessaril::fail("start at sign-in: not supported on this system");
}

Result<void> removeStartupEntry() {
  return {};
}

Result<std::optional<std::string>> startupEntry() {
  return std::optional<std::string>();
}

}  // namespace tessaril::app::platform
