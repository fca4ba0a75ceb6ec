#pragma once

// The service's state as the service control tool reports it. Qt-free: the Windows cross build
// compiles and tests this unit without Qt.

#include <string_view>

namespace tessaril::app::platform {

struct ServiceState {
  bool installed = false;
  bool running = false;
};

// What the service control tool's status query ("sc query <name>") told: any exit code but 0
// means not installed (whatever it printed); installed and running when it also printed RUNNING.
ServiceState serviceStateFromQuery(int exitCode, std::string_view output);

}  // namespace tessaril::app::platform
