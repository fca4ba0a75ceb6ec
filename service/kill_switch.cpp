/*
 * Describes, without installing anything, the firewall filters that let only chosen traffic past
 * the tunnel, and renders a filter as JSON for reading. Permits are collected first and a
 * catch-all block for each layer comes last, but what ranks them is their weight, not their place
 * in the list.
 */
#include "kill_switch.h"

#include <nlohmann/json.hpp>

namespace tessaril {

namespace {

constexpr FilterLayer kAllLayers[] = {FilterLayer::connectV4, FilterLayer::connectV6,
                                      FilterLayer::receiveV4, FilterLayer::receiveV6};

std::string ipv4Text(std::uint64_t address) {
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) +
         "." + std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace

// Without resolvers the list has 28 filters: 8 for loopback and adapter, 4 for DHCP, 10 for
// neighbour discovery, 2 for the server and 4 blocks. Each resolver adds 2.
std::vector<FirewallFilter> killSwitchFilters(const KillSwitchPeers& peers) {
  std::vector<FirewallFilter> filters;
  const auto permit = [&](std::string name, FilterLayer layer,
                          std::vector<FilterCondition> conditions) {
    filters.push_back(
        {std::move(name), layer, FilterAction::permit, kPermitWeight, std::move(conditions)});
  };
  for (const auto layer : kAllLayers) {
    permit("loopback", layer, {{FilterField::flags, kLoopbackFlag}});
    permit("tunnel adapter", layer, {{FilterField::localInterface, peers.adapterLuid}});
  }
  // Address configuration of the physical network: leases must renew under the filters.
  for (const auto layer : {FilterLayer::connectV4, FilterLayer::receiveV4}) {
    // A request may go to the broadcast address while the answer comes from the server's own, so
    // the receive layer has its own permit.
    permit("DHCPv4", layer,
           {{FilterField::protocol, kUdp},
            {FilterField::localPort, 68},
            {FilterField::remotePort, 67}});
  }
  for (const auto layer : {FilterLayer::connectV6, FilterLayer::receiveV6}) {
    permit("DHCPv6", layer,
           {{FilterField::protocol, kUdp},
            {FilterField::localPort, 546},
            {FilterField::remotePort, 547}});
    // Router solicitation and advertisement, neighbour solicitation and advertisement, redirect.
    for (std::uint64_t type = 133; type <= 137; ++type) {
      permit("neighbour discovery", layer,
             {{FilterField::protocol, kIcmpV6}, {FilterField::icmpType, type}});
    }
  }
  for (const auto protocol : {kTcp, kUdp}) {
    // Bound to one address and port, so this permit opens nothing else on the server's host. UDP
    // is included because relayed datagrams travel to the server as UDP.
    permit("proxy server", FilterLayer::connectV4,
           {{FilterField::protocol, protocol},
            {FilterField::remoteAddress, peers.server},
            {FilterField::remotePort, peers.serverPort}});
  }
  for (const auto resolver : peers.resolvers) {
    // DNS repeats a query over TCP when the answer is too long for UDP, so both are needed.
    for (const auto protocol : {kTcp, kUdp}) {
      permit("resolver", FilterLayer::connectV4,
             {{FilterField::protocol, protocol},
              {FilterField::remoteAddress, resolver},
              {FilterField::remotePort, 53}});
    }
  }
  for (const auto layer : kAllLayers) {
    // No conditions means that everything matches, so the block weight must rank below the permit
    // weight or no permit would take effect.
    filters.push_back({"block everything else", layer, FilterAction::block, kBlockWeight, {}});
  }
  return filters;
}

nlohmann::json filterJson(const FirewallFilter& filter) {
  // Both tables are indexed by the enumerators' values, so their order must follow the
  // declarations of FilterLayer and FilterField.
  static const char* const layers[] = {"connect v4", "connect v6", "receive v4", "receive v6"};
  static const char* const fields[] = {"flags",       "local interface", "protocol", "local port",
                                       "remote port", "remote address",  "icmp type"};
  auto conditions = nlohmann::json::array();
  for (const auto& c : filter.conditions) {
    nlohmann::json value = c.value;
    if (c.field == FilterField::remoteAddress) {
      value = ipv4Text(c.value) + (c.mask == 0xffffffff ? "" : "/" + ipv4Text(c.mask));
    }
    conditions.push_back({{"field", fields[static_cast<int>(c.field)]}, {"value", value}});
  }
  return {{"name", filter.name},
          {"layer", layers[static_cast<int>(filter.layer)]},
          {"action", filter.action == FilterAction::permit ? "permit" : "block"},
          {"weight", filter.weight},
          {"conditions", conditions}};
}

}  // namespace tessaril
