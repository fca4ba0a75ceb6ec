// The programs the app and the service start as Windows' own: by full path from the system
// directory, never by a search that a file beside the program or in the current directory wins.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/platform/system_paths.h"

namespace {

std::string systemDirectory() {
  char dir[MAX_PATH];
  const UINT n = GetSystemDirectoryA(dir, MAX_PATH);
  return std::string(dir, n);
}

TEST(SystemToolsTest, ToolsAndPowershellAreFullPathsInTheSystemDirectory) {
  const std::string system = systemDirectory();
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(tessaril::platform::systemPowershell(),
            system + R"(\WindowsPowerShell\v1.0\powershell.exe)");
  for (const char* tool : {"route", "netsh", "tasklist", "taskkill"}) {
    EXPECT_EQ(tessaril::platform::systemTool(tool), system + "\\" + tool + ".exe");
  }
}

}  // namespace
