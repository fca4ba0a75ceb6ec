#pragma once

// The elevated PowerShell command of the installer and its quoting. Qt-free: the Windows cross
// build compiles and tests this unit without Qt. Texts are UTF-8.

#include <string>
#include <string_view>

namespace tessaril::app::platform {

// A PowerShell single-quoted literal: nothing inside it is expanded. PowerShell ends such a
// literal at the apostrophe and at the four typographic single quotes (U+2018 to U+201B) alike,
// so each of them is written twice.
std::string powershellLiteral(std::string_view text);

// What PowerShell's "-EncodedCommand" takes: the script's UTF-16LE code units in Base64.
std::string encodedCommand(std::string_view script);

// The command an unelevated PowerShell runs (its "-Command" argument) to run `script` with
// PowerShell elevated, through one consent prompt, hidden, and to wait for it. The script travels
// encoded on the elevated process's command line: no file that could be swapped while the prompt
// is open, and no execution policy that could refuse it.
std::string elevatedCommand(std::string_view powershell, std::string_view script);

}  // namespace tessaril::app::platform
