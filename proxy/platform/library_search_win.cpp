/*
 * Sets the DLL search for the whole process; only later loads are affected.
 */
#include <windows.h>

#include "platform/library_search.h"

namespace tessaril::proxy::platform {

void restrictLibrarySearch() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
}

}  // namespace tessaril::proxy::platform
