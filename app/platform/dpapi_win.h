#pragma once

// Windows data protection of the current user (DPAPI). Qt-free on purpose: the Windows cross
// build compiles and tests this unit without Qt.

#include <optional>
#include <string>
#include <string_view>

namespace tessaril::app::platform {

// Windows data protection in the scope of the current user. nullopt when the system refuses
// (for unprotect: a blob of another user, a damaged or foreign blob).
std::optional<std::string> dpapiProtect(std::string_view plain);
std::optional<std::string> dpapiUnprotect(std::string_view blob);
// Whether the bytes begin with the header every blob of dpapiProtect has (blob version, provider
// identifier, master key version), whether or not they unprotect for this user.
bool isDpapiBlob(std::string_view bytes);

}  // namespace tessaril::app::platform
