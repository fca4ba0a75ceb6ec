#pragma once

// The program's arguments as UTF-8 text, whatever the system's code page.

#include <string>
#include <vector>

namespace tessaril::proxy::platform {

// The arguments after the program's name.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace tessaril::proxy::platform
