/*
 * Answers no without checking anything and never returns an error.
 */
#include "platform/scm.h"

namespace tessaril::platform {

Result<bool> startedByServiceManager() {
  return false;
}

}  // namespace tessaril::platform
