#include "process_limits.h"

namespace tessaril::forwarder {

// Windows has no per-process limit of open sockets to raise.
void raiseOpenFileLimit() {}

}  // namespace tessaril::forwarder
