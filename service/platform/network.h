#pragma once

// The machine's network as the health watch follows it: the default gateway and word of changes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaril::platform {

#ifdef _WIN32
// The IPv4 default route with the lowest total metric (route plus interface) that does not go
// out through the adapter named `skipAdapter`: its next hop ("192.168.1.1"), or empty when there
// is none. Cheap enough to ask on every health tick.
Result<std::string> defaultGateway(std::string_view skipAdapter);
#endif

// The LUID of the interface with this index, as the filtering platform names interfaces. Where
// there are no LUIDs (the simulated world) the one Windows would give a virtual adapter of that
// index.
Result<std::uint64_t> interfaceLuid(std::uint32_t ifIndex);

// What an interface has carried since it came up.
struct InterfaceCounters {
  std::uint64_t received = 0;  // bytes
  std::uint64_t sent = 0;
};
// Windows: GetIfEntry2 for the interface of this index. Elsewhere: /proc/net/dev for the
// interface of this index (in the simulated world's network namespace, index 1 is its loopback).
Result<InterfaceCounters> interfaceCounters(std::uint32_t ifIndex);

// Calls `changed` (on a thread of the system's) when an IPv4 route or interface changes, for as
// long as it lives. Where the system offers no such word (elsewhere, or Wine) it never calls:
// the health watch's tick must suffice. `started()` says why Windows refused to register it.
class NetworkChangeWatch {
 public:
  explicit NetworkChangeWatch(std::function<void()> changed);
  ~NetworkChangeWatch();
  NetworkChangeWatch(const NetworkChangeWatch&) = delete;
  NetworkChangeWatch& operator=(const NetworkChangeWatch&) = delete;

  const Result<void>& started() const { return registered; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
  Result<void> registered;
};

}  // namespace tessaril::platform
