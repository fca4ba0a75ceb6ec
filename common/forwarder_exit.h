#pragma once

// How the TUN forwarder "tun2socks" ends when it cannot serve, in one place for the forwarder,
// which exits with these codes and prints the reason, and for the service, which meets a
// forwarder that ended before its adapter appeared and says why in the same words.

#include <cstdint>
#include <string>

namespace tessaril {

// The forwarder's exit codes. 0 is an end on request (a signal, Ctrl+C); 1 is not among them,
// being what a crash or an unexpected end usually gives.
enum class ForwarderExit : int {
  usage = 2,              // arguments other than the twelve it takes
  deviceUnavailable = 3,  // Linux: /dev/net/tun, the device, its MTU or its state
  wintunMissing = 4,      // Windows: no wintun.dll in the forwarder's own folder
  wintunUnloadable = 5,   // Windows: wintun.dll does not load or lacks a function of its API
  adapterFailed = 6,      // Windows: Wintun cannot create the adapter or start its session
  deviceLost = 7,         // the adapter went away while the forwarder ran
};

// The reason in words for a forwarder that ended with `code` (as the platform reports it; a
// Windows code may come unsigned or as a negative 32-bit value), such as "wintun.dll is missing
// from C:\...\bin"; `folder` is the forwarder's own. Every code gets a text; one that is not the
// forwarder's own reads "tun2socks ended with exit code N".
std::string forwarderExitReason(std::int64_t code, const std::string& folder = {});

}  // namespace tessaril
