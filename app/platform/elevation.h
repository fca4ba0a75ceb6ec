#pragma once

// Qt-free: the Windows cross build compiles and tests this unit without Qt. Texts are UTF-8.

#include <string>
#include <string_view>

namespace tessaril::app::platform {

// A PowerShell single-quoted literal: nothing inside it is expanded.
std::string powershellLiteral(std::string_view text);

// The command an unelevated PowerShell runs (its "-Command" argument) to run the script file
// with PowerShell elevated, through one consent prompt, hidden, and to wait for it.
std::string elevatedCommand(std::string_view powershell, std::string_view scriptPath);

}  // namespace tessaril::app::platform
