/*
 * Turns an exit code into a phrase for a message, naming the folder in the two wintun.dll cases
 * and quoting the number for a code outside the enum.
 */
#include "common/forwarder_exit.h"

namespace tessaril {

std::string forwarderExitReason(std::int64_t code, const std::string& folder) {
  // The fallback keeps the sentence whole: with no folder it reads "wintun.dll is missing from the
  // forwarder's folder".
  const std::string where = folder.empty() ? std::string("the forwarder's folder") : folder;
  switch (code) {
    case static_cast<int>(ForwarderExit::usage):
      return "tun2socks does not take the arguments it was given";
    case static_cast<int>(ForwarderExit::deviceUnavailable):
      return "the TUN device could not be opened";
    case static_cast<int>(ForwarderExit::wintunMissing):
      return "wintun.dll is missing from " + where;
    case static_cast<int>(ForwarderExit::wintunUnloadable):
      return "wintun.dll in " + where + " could not be loaded";
    case static_cast<int>(ForwarderExit::adapterFailed):
      return "the Wintun adapter could not be created";
    case static_cast<int>(ForwarderExit::deviceLost):
      return "the TUN adapter went away";
    default:
      // A Windows code read into a signed 32-bit integer shows as the unsigned one.
      if (code < 0 && code >= INT32_MIN) code = static_cast<std::uint32_t>(code);
      // For example, -1073741515 is printed as 3221225781, while 1 stays 1.
      return "tun2socks ended with exit code " + std::to_string(code);
  }
}

}  // namespace tessaril
