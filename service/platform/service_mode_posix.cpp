/*
 * Answers no at once, without looking at the parent process.
 */
#include "platform/service_mode.h"

namespace tessaril::platform {

Result<bool> startedByServiceManager() {
  return false;
}

}  // namespace tessaril::platform
