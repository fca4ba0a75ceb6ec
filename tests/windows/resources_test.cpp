// The service program as Windows sees it: version information, icon and manifest resources.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/program_path.h"

namespace {

namespace fs = std::filesystem;

// A failed lookup is recorded by EXPECT_TRUE and the function still returns a path, since the
// fatal ASSERT macros cannot be used in a function that returns a value.
fs::path serviceProgram() {
  const auto own = tessaril::app::platform::ownProgramPath();
  EXPECT_TRUE(own);
  // The cast to char8_t makes fs::path read the bytes as UTF-8; plain char would be read in the
  // process's active code page.
  return fs::path(reinterpret_cast<const char8_t*>(own.value_or("").c_str())).parent_path() /
         TESSARIL_SVC_RELATIVE;
}

// Each failing stage returns its own bracketed text, so a failed comparison in the test shows how
// far the lookup came.
std::wstring versionValue(const std::wstring& program, const wchar_t* name) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  if (size == 0) return L"<no version information>";
  std::string data(size, '\0');
  if (!GetFileVersionInfoW(program.c_str(), 0, size, data.data())) return L"<unreadable>";
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!VerQueryValueW(data.data(), key.c_str(), &value, &length) || length == 0) return L"<none>";
  // VerQueryValueW points value into data, so the text must be copied into the returned string
  // before data goes away.
  return static_cast<const wchar_t*>(value);
}

TEST(ServiceResourcesTest, VersionInformationNamesTheProgram) {
  const std::wstring program = serviceProgram().wstring();
  EXPECT_EQ(versionValue(program, L"ProductName"), L"Tessaril VPN");
  EXPECT_EQ(versionValue(program, L"FileDescription"), L"Tessaril VPN Service");
  EXPECT_EQ(versionValue(program, L"OriginalFilename"), L"tessaril-svc.exe");
  EXPECT_EQ(versionValue(program, L"ProductVersion"), TESSARIL_VERSION);
}

TEST(ServiceResourcesTest, ManifestAndIconAreEmbedded) {
  // Mapped for its resources alone: the program's code does not run, and the handle serves only
  // resource calls.
  HMODULE module = LoadLibraryExW(serviceProgram().wstring().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
  // Resource bytes carry no terminating null, so the string takes its length from SizeofResource.
  const std::string manifest(bytes, SizeofResource(module, found));
  for (const char* part : {R"(level="asInvoker")", ">PerMonitorV2<", ">UTF-8</activeCodePage>",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  // Type 14 is RT_GROUP_ICON, the group that lists an icon's sizes, not a single image.
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr);  // icon
  FreeLibrary(module);
}

}  // namespace
