/*
 * Gives no reason against any connection, whatever the arguments.
 */
#include "platform/service_channel.h"

namespace tessaril::app::platform {

std::optional<std::string> notTheService(unsigned short, unsigned short, const std::string&) {
  return std::nullopt;
}

}  // namespace tessaril::app::platform
