// The app's place in the desktop session under Wine: the user's Run value and the session key.

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "common/platform/win32.h"
#include "platform/desktop_session.h"

using namespace tessaril::app::platform;

namespace {

namespace win32 = tessaril::platform::win32;

// The Run value as the system's registry holds it, read without the unit under test.
std::optional<std::wstring> runValue() {
  wchar_t value[1024] = {};
  DWORD size = sizeof(value);
  const LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   L"Tessaril VPN", RRF_RT_REG_SZ, nullptr, value, &size);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(value);
}

TEST(StartupEntryWin, RunValueQuotesAPathWithSpacesAndNonAsciiAndGoesWhenOff) {
  // "C:\Program Files\Tessaril VPN ü 東京\tessaril_vpn.exe"
  const std::string path =
      "C:\\Program Files\\Tessaril VPN \xC3\xBC \xE6\x9D\xB1\xE4\xBA\xAC\\tessaril_vpn.exe";
  ASSERT_TRUE(startupEntrySupported());
  ASSERT_TRUE(setStartupEntry(path).has_value());
  EXPECT_EQ(
      runValue(),
      std::wstring(L"\"C:\\Program Files\\Tessaril VPN \u00FC \u6771\u4EAC\\tessaril_vpn.exe\" "
                   L"--minimized"));
  const auto read = startupEntry();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::optional<std::string>("\"" + path + "\" --minimized"));

  ASSERT_TRUE(setStartupEntry("C:\\other.exe").has_value());  // replaced, not added
  EXPECT_EQ(runValue(), std::wstring(L"\"C:\\other.exe\" --minimized"));

  ASSERT_TRUE(removeStartupEntry().has_value());
  EXPECT_EQ(runValue(), std::nullopt);
  const auto gone = startupEntry();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, std::nullopt);
  EXPECT_TRUE(removeStartupEntry().has_value());  // absent already: nothing to do
}

TEST(UserSessionWin, KeyIsTheUsersSidAndSession) {
  const auto key = userSessionKey();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->rfind("S-1-", 0), 0u) << *key;
  EXPECT_NE(key->find("-s"), std::string::npos) << *key;
}

}  // namespace
