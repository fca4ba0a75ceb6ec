#include "platform/desktop_session.h"

namespace tessaril::app::platform {

std::string startupCommand(const std::string& programPath) {
  // A Windows path cannot hold a double quote, so quoting needs no escapes.
  return "\"" + programPath + "\" --minimized";
}

}  // namespace tessaril::app::platform
