// The build settings as the Windows build compiled them.

#include <gtest/gtest.h>
#include <tessaril/build_settings.h>

#include <string_view>

namespace {

TEST(BuildSettingsTest, PowershellIsTheFullWindowsPath) {
  EXPECT_EQ(std::string_view(tessaril::app::settings::kPowershell),
            R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)");
}

}  // namespace
