#pragma once

// Where the system's own programs and the installed service live. Shared by the service and the
// app, which must agree on both.

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaril::platform {

// The program of a system tool such as "route" or "netsh". Windows: its full path in the system
// directory (GetSystemDirectoryW), so that a file of that name beside the service or in the
// current directory is never the one started. Elsewhere: the bare name, found through the search
// path of the simulated world.
std::string systemTool(std::string_view name);

// The system's Windows PowerShell: System32\WindowsPowerShell\v1.0\powershell.exe on Windows,
// "powershell" through the search path elsewhere.
std::string systemPowershell();

// The folder the service is installed into and run from: "Tessaril VPN\bin" in the machine's
// program files folder on Windows, whose access list lets only administrators change it. Empty
// off Windows, where nothing is installed.
std::filesystem::path serviceInstallDirectory();

}  // namespace tessaril::platform
