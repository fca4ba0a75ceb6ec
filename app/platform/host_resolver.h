#pragma once

// Name resolution through the system resolver. Qt-free: the Windows cross build compiles and
// tests this unit without Qt.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaril::app::platform {

enum class AddressFamily { ipv4Only, any };

// Name resolution through the system resolver (so the hosts file counts); blocks. The host is
// UTF-8 (Windows resolves it as wide text, so a name outside the ANSI code page stays itself).
// Addresses in the resolver's order, as text; a failure carries the resolver's text.
Result<std::vector<std::string>> resolveHost(std::string_view host, AddressFamily family);

}  // namespace tessaril::app::platform
