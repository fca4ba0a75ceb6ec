#include "network.h"

namespace tessaril::platform {

Result<std::uint64_t> interfaceLuid(std::uint32_t ifIndex) {
  // NET_LUID: the interface type (53, virtual) in the top 16 bits, the index below it.
  constexpr std::uint64_t kVirtualAdapter = 53;
  return (kVirtualAdapter << 48) | (static_cast<std::uint64_t>(ifIndex & 0xffffff) << 24);
}

struct NetworkChangeWatch::Impl {};

// Nothing to register with: the health watch's tick follows the network here.
NetworkChangeWatch::NetworkChangeWatch(std::function<void()> /*changed*/) {}

NetworkChangeWatch::~NetworkChangeWatch() = default;

}  // namespace tessaril::platform
