#include <windows.h>
// Needs windows.h before it.
#include <shellapi.h>

#include "common/platform/win32.h"
#include "platform/arguments.h"

namespace tessaril::proxy::platform {

// `argv` is in the ANSI code page, which cannot hold every folder's name: the wide command line
// is read instead.
std::vector<std::string> programArguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; wide != nullptr && i < count; ++i)
    out.push_back(tessaril::platform::win32::utf8(wide[i]));
  if (wide != nullptr) LocalFree(wide);
  return out;
}

}  // namespace tessaril::proxy::platform
