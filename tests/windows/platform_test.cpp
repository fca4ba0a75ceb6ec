#include <gtest/gtest.h>
#include <windows.h>

TEST(WindowsPlatform, RunsUnderWindowsApi) {
  EXPECT_NE(GetCurrentProcessId(), 0u);
}
