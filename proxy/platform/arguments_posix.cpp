/*
 * Copies argv without the program's name; an argc of zero gives an empty list.
 */
#include "platform/arguments.h"

namespace tessaril::proxy::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

}  // namespace tessaril::proxy::platform
