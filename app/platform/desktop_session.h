#pragma once

// The app's place in the user's desktop session: who runs it, and whether it starts when the user
// signs in. Qt-free: the Windows cross build compiles and tests this unit without Qt.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace tessaril::app::platform {

// Who runs this program, in which session: on Windows the user's security identifier and the
// logon session's number ("S-1-5-21-…-1001-s1"), elsewhere the user id. Another user's program
// gets another key.
Result<std::string> userSessionKey();

// Whether the program at the other end of a connected local socket (`descriptor`: a named pipe's
// handle on Windows, a Unix socket elsewhere) runs as this user. Pipe names are one namespace for
// all users: another user's program could have taken the name first and answer in our place.
bool localPeerIsThisUser(std::intptr_t descriptor);

// The name of the value under the user's Run key that starts the app at sign-in.
inline constexpr const char* kStartupValueName = "Tessaril VPN";

// The command the Run value holds for `programPath` (UTF-8): the path in double quotes, then
// " --minimized".
std::string startupCommand(const std::string& programPath);

// Whether this system starts programs at sign-in through the Run key (Windows only).
bool startupEntrySupported();
// Writes the Run value for `programPath` (replacing any), or removes it (absent is fine).
Result<void> setStartupEntry(const std::string& programPath);
Result<void> removeStartupEntry();
// The Run value as stored; nullopt when absent.
Result<std::optional<std::string>> startupEntry();

}  // namespace tessaril::app::platform
