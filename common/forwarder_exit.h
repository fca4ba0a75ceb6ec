#pragma once

// How the TUN forwarder (tun2socks) ends, and each early end's reason in words. The forwarder
// exits with these codes; the service, which sees only the code of a child that ended during
// bring-up, turns it into a readable failure with the same words.

#include <string>
#include <string_view>

namespace tessaril {

enum class ForwarderExit : int {
  // Ended on request (a signal or the end of its console).
  stopped = 0,
  // An unexpected failure while running; the forwarder's standard error says which.
  failed = 1,
  // Arguments other than the twelve it takes; the usage line went to standard error.
  usage = 2,
  // The TUN device could not be made (Linux: /dev/net/tun, its name, its MTU).
  deviceUnavailable = 3,
  // Windows: no wintun.dll in the forwarder's own folder.
  wintunMissing = 4,
  // Windows: wintun.dll is there but does not load or lacks a function of its API.
  wintunUnloadable = 5,
  // Windows: Wintun could not create the adapter or start its packet session.
  adapterFailed = 6,
  // The adapter went away while the forwarder ran.
  deviceLost = 7,
};

// The reason in words for the forwarder's exit code `code`; `folder` is the forwarder's own
// folder, which the Wintun reasons name.
inline std::string forwarderExitReason(int code, std::string_view folder) {
  const std::string where(folder);
  switch (static_cast<ForwarderExit>(code)) {
    case ForwarderExit::stopped:
      return "tun2socks ended";
    case ForwarderExit::failed:
      return "tun2socks failed";
    case ForwarderExit::usage:
      return "tun2socks does not take the arguments it was given";
    case ForwarderExit::deviceUnavailable:
      return "the TUN device could not be opened";
    case ForwarderExit::wintunMissing:
      return "wintun.dll is missing from " + where;
    case ForwarderExit::wintunUnloadable:
      return "wintun.dll in " + where + " could not be loaded";
    case ForwarderExit::adapterFailed:
      return "the Wintun adapter could not be created";
    case ForwarderExit::deviceLost:
      return "the TUN adapter went away";
  }
  return "tun2socks ended with exit code " + std::to_string(code);
}

}  // namespace tessaril
