#include <net/if.h>

#include <fstream>
#include <sstream>
#include <string>

#include "network.h"

namespace tessaril::platform {

Result<std::uint64_t> interfaceLuid(std::uint32_t ifIndex) {
  // NET_LUID: the interface type (53, virtual) in the top 16 bits, the index below it.
  constexpr std::uint64_t kVirtualAdapter = 53;
  return (kVirtualAdapter << 48) | (static_cast<std::uint64_t>(ifIndex & 0xffffff) << 24);
}

Result<InterfaceCounters> interfaceCounters(std::uint32_t ifIndex) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(ifIndex, name) == nullptr) {
    return fail("no interface of index " + std::to_string(ifIndex));
  }
  std::ifstream table("/proc/net/dev");
  // "  lo: 1234 5 0 0 0 0 0 0 1234 5 …": received bytes first, sent bytes ninth.
  for (std::string line; std::getline(table, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto first = line.find_first_not_of(' ');
    if (line.compare(first, colon - first, name) != 0) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t value[9] = {};
    for (auto& v : value) fields >> v;
    if (!fields) return fail(std::string("/proc/net/dev: a line of ") + name + " it cannot read");
    return InterfaceCounters{.received = value[0], .sent = value[8]};
  }
  return fail(std::string("/proc/net/dev has no line for ") + name);
}

struct NetworkChangeWatch::Impl {};

// Nothing to register with: the health watch's tick follows the network here.
NetworkChangeWatch::NetworkChangeWatch(std::function<void()> /*changed*/) {}

NetworkChangeWatch::~NetworkChangeWatch() = default;

}  // namespace tessaril::platform
