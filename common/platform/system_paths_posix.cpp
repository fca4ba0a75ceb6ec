/*
 * Off Windows, tools keep their bare names, the install folder is empty and library loading is
 * left unchanged.
 */
#include "common/platform/system_paths.h"

namespace tessaril::platform {

std::string systemTool(std::string_view name) {
  return std::string(name);
}

std::string systemPowershell() {
  return "powershell";
}

std::filesystem::path serviceInstallDirectory() {
  return {};
}

void restrictLibrarySearch(bool) {}

}  // namespace tessaril::platform
