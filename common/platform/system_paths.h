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

// Where the process loads libraries from, called first thing at start: on Windows the system
// directory only (`besideProgram` false: the service, which needs nothing else), or the program's
// own folder and the system directory (the app, whose Qt libraries and plugins lie beside it) —
// never the current directory or the search path, where anyone may have put a library of a
// system name. Nothing to do elsewhere.
void restrictLibrarySearch(bool besideProgram);

}  // namespace tessaril::platform
