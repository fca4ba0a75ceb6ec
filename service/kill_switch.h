#pragma once

// The kill switch's filters as data: what the filtering platform lets through while the tunnel is
// up. Everything else on the connect and receive-accept layers is blocked. The platform half
// (platform/firewall.h) installs the list; this file decides what it holds.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tessaril {

// The layers the filters sit on: a connection's first outbound packet and the first inbound one
// that a socket accepts, for each address family.
enum class FilterLayer { connectV4, connectV6, receiveV4, receiveV6 };

enum class FilterField {
  flags,           // all of `value`'s bits set (the loopback flag)
  localInterface,  // the interface's LUID equals `value`
  protocol,        // the IP protocol number equals `value`
  localPort,       // equals `value`
  remotePort,      // equals `value`
  remoteAddress,   // an IPv4 address `value` (host order) under `mask`
  icmpType,        // the ICMP type equals `value`
};

struct FilterCondition {
  FilterField field;
  std::uint64_t value = 0;
  std::uint32_t mask = 0xffffffff;  // remoteAddress only
  bool operator==(const FilterCondition&) const = default;
};

enum class FilterAction { permit, block };

struct FirewallFilter {
  std::string name;
  FilterLayer layer;
  FilterAction action;
  std::uint8_t weight;  // within the kill switch's own sublayer: the highest match decides
  std::vector<FilterCondition> conditions;
};

// Every permit outweighs the block.
inline constexpr std::uint8_t kPermitWeight = 15;
inline constexpr std::uint8_t kBlockWeight = 0;

inline constexpr std::uint32_t kLoopbackFlag = 0x1;  // the platform's "is loopback" flag
inline constexpr std::uint64_t kTcp = 6, kUdp = 17, kIcmpV6 = 58;

// What the tunnel itself needs to reach while everything else is blocked.
struct KillSwitchPeers {
  std::uint32_t server = 0;  // the proxy server's IPv4 address, host order
  std::uint16_t serverPort = 0;
  std::uint64_t adapterLuid = 0;         // the tunnel adapter's
  std::vector<std::uint32_t> resolvers;  // IPv4, host order: reachable on port 53
};

// Loopback and the tunnel adapter on every layer; DHCPv4, DHCPv6 and IPv6 neighbour discovery;
// the server at its port (TCP and UDP); the resolvers at port 53 (TCP and UDP); then one block
// per layer.
std::vector<FirewallFilter> killSwitchFilters(const KillSwitchPeers& peers);

// The filter in words, as the simulated world records it and the log shows it.
nlohmann::json filterJson(const FirewallFilter& filter);

}  // namespace tessaril
