/*
 * Reads service state from the control tool's output and extracts the program from a service's
 * command line.
 */
#include "platform/service_state.h"

#include "platform/installed_service.h"

namespace tessaril::app::platform {

ServiceState serviceStateFromQuery(int exitCode, std::string_view output) {
  if (exitCode != 0) return {};
  return {true, output.find("RUNNING") != std::string_view::npos};
}

std::string programOfBinaryPath(const std::string& binaryPath) {
  if (binaryPath.starts_with('"')) {
    const auto end = binaryPath.find('"', 1);
    return binaryPath.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  // Unquoted paths may contain spaces, so the extension marks the end: C:\My App\svc.exe -k gives
  // C:\My App\svc.exe.
  const auto exe = binaryPath.find(".exe");
  if (exe == std::string::npos) return binaryPath.substr(0, binaryPath.find(' '));
  return binaryPath.substr(0, exe + 4);
}

}  // namespace tessaril::app::platform
