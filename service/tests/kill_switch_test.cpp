// The kill switch's filter list as data: what it lets through, and that nothing else passes.
#include "kill_switch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tessaril {
namespace {

// Addresses are written with the first octet in the highest byte: cb, 00, 71, 05 are 203, 0, 113,
// 5.
constexpr std::uint32_t kServer = 0xcb007105;  // 203.0.113.5
constexpr std::uint32_t kGoogleA = 0x08080808, kGoogleB = 0x08080404;
constexpr std::uint64_t kLuid = 0x0035000011000000;

std::vector<FirewallFilter> filters() {
  return killSwitchFilters({.server = kServer,
                            .serverPort = 8388,
                            .adapterLuid = kLuid,
                            .resolvers = {kGoogleA, kGoogleB}});
}

// Gives the first condition on the field, or null if the filter has none. The pointer leads into
// `f` and is valid only as long as that filter lives, here one pass of the loop.
const FilterCondition* conditionOn(const FirewallFilter& f, FilterField field) {
  const auto found = std::ranges::find(f.conditions, field, &FilterCondition::field);
  return found == f.conditions.end() ? nullptr : &*found;
}

TEST(KillSwitchFilters, BlockEveryLayerAndLetOnlyNamedTrafficOutweighIt) {
  std::set<FilterLayer> blocked, adapter, loopback;
  std::uint8_t heaviestBlock = 0;
  // The blocks are gone through first because each permit is compared with the heaviest of them,
  // which is known only after the whole list.
  for (const auto& f : filters()) {
    if (f.action == FilterAction::block) {
      // A block with a condition would stop only matching traffic and leave the rest of its layer
      // open.
      EXPECT_TRUE(f.conditions.empty()) << f.name;
      blocked.insert(f.layer);
      heaviestBlock = std::max(heaviestBlock, f.weight);
    }
  }
  const std::set<FilterLayer> all = {FilterLayer::connectV4, FilterLayer::connectV6,
                                     FilterLayer::receiveV4, FilterLayer::receiveV6};
  EXPECT_EQ(blocked, all);
  for (const auto& f : filters()) {
    if (f.action != FilterAction::permit) continue;
    // Strictly greater: a permit of equal weight would not be sure to win over the block.
    EXPECT_GT(f.weight, heaviestBlock) << f.name;
    EXPECT_FALSE(f.conditions.empty()) << f.name << ": a permit without a condition lets all out";
    if (const auto* c = conditionOn(f, FilterField::localInterface)) {
      EXPECT_EQ(c->value, kLuid);
      adapter.insert(f.layer);
    }
    if (const auto* c = conditionOn(f, FilterField::flags)) {
      EXPECT_EQ(c->value, kLoopbackFlag);
      loopback.insert(f.layer);
    }
  }
  // Tunnel and loopback traffic each need a permit in all four layers; a forgotten direction or IP
  // version shows up as a missing element.
  EXPECT_EQ(adapter, all);
  EXPECT_EQ(loopback, all);
}

TEST(KillSwitchFilters, RemoteAddressesAreTheServerAtItsPortAndTheResolversAtPort53Only) {
  // A multiset, so that the TCP and the UDP filter for one destination count separately: {kServer,
  // 8388} has to appear twice, and a lost protocol leaves it there once.
  std::multiset<std::pair<std::uint64_t, std::uint64_t>> reached;  // address, port (TCP and UDP)
  std::multiset<std::uint64_t> protocols;
  for (const auto& f : filters()) {
    const auto* address = conditionOn(f, FilterField::remoteAddress);
    if (address == nullptr) continue;
    // Permits by address exist for outgoing IPv4 only.
    EXPECT_EQ(f.layer, FilterLayer::connectV4) << f.name;
    // All 32 bits set means exactly one address; a shorter mask would let its neighbours through
    // as well.
    EXPECT_EQ(address->mask, 0xffffffffu) << f.name;
    const auto* port = conditionOn(f, FilterField::remotePort);
    // Fatal, unlike the checks above, because the pointer is dereferenced below.
    ASSERT_NE(port, nullptr) << f.name << ": an address without its port";
    ASSERT_NE(conditionOn(f, FilterField::protocol), nullptr) << f.name;
    reached.insert({address->value, port->value});
    protocols.insert(conditionOn(f, FilterField::protocol)->value);
  }
  EXPECT_EQ(reached, (std::multiset<std::pair<std::uint64_t, std::uint64_t>>{{kServer, 8388},
                                                                             {kServer, 8388},
                                                                             {kGoogleA, 53},
                                                                             {kGoogleA, 53},
                                                                             {kGoogleB, 53},
                                                                             {kGoogleB, 53}}));
  // Three destinations, the server and two resolvers, with one filter per protocol make the six
  // entries above.
  EXPECT_EQ(protocols.count(kTcp), 3u);
  EXPECT_EQ(protocols.count(kUdp), 3u);
}

TEST(KillSwitchFilters, AddressConfigurationOfThePhysicalNetworkStillWorks) {
  std::set<std::pair<FilterLayer, std::string>> named;
  std::set<std::uint64_t> icmpTypes;
  for (const auto& f : filters()) {
    if (f.name == "DHCPv4" || f.name == "DHCPv6") {
      const bool v4 = f.name == "DHCPv4";
      EXPECT_EQ(conditionOn(f, FilterField::protocol)->value, kUdp);
      // The client's port is the local one and the DHCP server's the remote one: 68 and 67 for
      // IPv4, 546 and 547 for IPv6.
      EXPECT_EQ(conditionOn(f, FilterField::localPort)->value, v4 ? 68u : 546u);
      EXPECT_EQ(conditionOn(f, FilterField::remotePort)->value, v4 ? 67u : 547u);
      named.insert({f.layer, f.name});
    }
    if (f.name == "neighbour discovery") {
      EXPECT_EQ(conditionOn(f, FilterField::protocol)->value, kIcmpV6);
      icmpTypes.insert(conditionOn(f, FilterField::icmpType)->value);
      EXPECT_TRUE(f.layer == FilterLayer::connectV6 || f.layer == FilterLayer::receiveV6);
    }
  }
  // Both directions are required for each version, since the offer arriving from the DHCP server
  // needs a permit as much as the request does.
  EXPECT_EQ(named,
            (std::set<std::pair<FilterLayer, std::string>>{{FilterLayer::connectV4, "DHCPv4"},
                                                           {FilterLayer::receiveV4, "DHCPv4"},
                                                           {FilterLayer::connectV6, "DHCPv6"},
                                                           {FilterLayer::receiveV6, "DHCPv6"}}));
  // Router solicitation and advertisement, neighbour solicitation and advertisement, and redirect.
  // Without the neighbour messages IPv6 cannot resolve link-layer addresses on the local network.
  EXPECT_EQ(icmpTypes, (std::set<std::uint64_t>{133, 134, 135, 136, 137}));
}

}  // namespace
}  // namespace tessaril
