/*
 * Raises the soft descriptor limit as far as an unprivileged process may; a failure leaves it
 * unchanged.
 */
#include <sys/resource.h>

#include "process_limits.h"

namespace tessaril::forwarder {

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace tessaril::forwarder
