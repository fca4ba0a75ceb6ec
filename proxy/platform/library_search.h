#pragma once

// Where the program may load libraries from at run time.

namespace tessaril::proxy::platform {

// Windows: from System32 and the program's own folder only (the core's crypto DLLs lie beside it),
// never from the current directory or the search path. Elsewhere nothing to do.
void restrictLibrarySearch();

}  // namespace tessaril::proxy::platform
