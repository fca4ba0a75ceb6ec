#include "platform/service_state.h"

namespace tessaril::app::platform {

ServiceState serviceStateFromQuery(int exitCode, std::string_view output) {
  if (exitCode != 0) return {};
  return {true, output.find("RUNNING") != std::string_view::npos};
}

}  // namespace tessaril::app::platform
