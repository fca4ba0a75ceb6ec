/*
 * An empty body, so main can call it without a platform check.
 */
#include "platform/library_search.h"

namespace tessaril::proxy::platform {

void restrictLibrarySearch() {}

}  // namespace tessaril::proxy::platform
