#include <windows.h>

#include <gtest/gtest.h>

TEST(WindowsPlatform, RunsUnderWindowsApi) { EXPECT_NE(GetCurrentProcessId(), 0u); }
