#pragma once

// The Windows command-line quoting rule, apart from the process seam so that it is tested and
// fuzzed on every platform.

#include <string>
#include <vector>

namespace tessaril::platform {

// The one command line that CreateProcessW receives on Windows: the program and the arguments
// joined by single spaces with the quoting that the usual command-line parser reverses. An
// argument that is empty or holds a space or tab is enclosed in double quotes; a double quote is
// preceded by a backslash; backslashes are doubled only right before a double quote or before the
// closing quote. The program is enclosed in quotes when it holds a space or tab (it cannot hold a
// quote on Windows). Pure; built on every platform so its table test runs everywhere.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace tessaril::platform
