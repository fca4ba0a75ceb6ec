// The forwarder's input: whatever packets an adapter could hand it, one after another, into lwIP
// with our patch and options. Every packet the forwarder writes back must be a whole IPv4 TCP or
// UDP packet with valid checksums, no larger than the MTU, between addresses the input used; once
// the forwarder ends, lwIP must hold nothing.
//
// Input: records of a flag byte, a two-byte big-endian length and the packet. With the flag's low
// bit set, a TCP packet's acknowledgement number is set to what the forwarder has sent on that
// connection so far, so that handshakes complete and data, FINs and resets reach lwIP's
// established states (its initial sequence numbers cannot be guessed).

#include <map>
#include <set>
#include <tuple>

#include "forwarder.h"
#include "packets.h"
#include "require.h"

using tessaril::fuzz::require;
namespace forwarder = tessaril::forwarder;
namespace packets = tessaril::forwarder::packets;

namespace {

constexpr std::uint32_t kMtu = 1400;

using Address = std::uint32_t;
using Connection = std::tuple<Address, std::uint16_t, Address, std::uint16_t>;

std::uint32_t get32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         at[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::set<Address> sources;
  std::set<Address> destinations;
  // The next sequence number the forwarder will send on each connection, as the app sees it.
  std::map<Connection, std::uint32_t> sent;
  {
    asio::io_context io;
    forwarder::ForwarderConfig config;
    // Nothing listens there: every flow's proxy connection is refused.
    config.proxy = {asio::ip::address_v4::loopback(), 1};
    config.stack.mtu = kMtu;
    forwarder::Forwarder forwarder(io, config, [&](std::span<const std::uint8_t> bytes) {
      const auto packet = packets::parse(bytes);
      require(packet.has_value(), "the forwarder writes whole IPv4 packets");
      require(packet->checksumsValid, "the forwarder's checksums are valid");
      require(packet->protocol == 6 || packet->protocol == 17, "the forwarder writes TCP or UDP");
      require(bytes.size() <= kMtu, "the forwarder's packets fit the MTU");
      require(destinations.contains(packet->source.address.to_uint()),
              "the forwarder answers from an address the apps sent to");
      require(sources.contains(packet->destination.address.to_uint()),
              "the forwarder writes to an address the apps sent from");
      if (packet->protocol == 6 && !packet->fragment) {
        const auto& tcp = packet->tcp;
        const std::uint32_t length = static_cast<std::uint32_t>(tcp.payload.size()) +
                                     ((tcp.flags & packets::syn) ? 1 : 0) +
                                     ((tcp.flags & packets::fin) ? 1 : 0);
        sent[{packet->destination.address.to_uint(), packet->destination.port,
              packet->source.address.to_uint(), packet->source.port}] = tcp.seq + length;
      }
    });

    std::size_t at = 0;
    while (at + 3 <= size) {
      const bool answer = data[at] & 1;
      const std::size_t length =
          std::min<std::size_t>((data[at + 1] << 8) | data[at + 2], size - at - 3);
      std::vector<std::uint8_t> packet(data + at + 3, data + at + 3 + length);
      at += 3 + length;
      if (packet.size() >= 20) {
        sources.insert(get32(&packet[12]));
        destinations.insert(get32(&packet[16]));
      }
      const std::size_t header = packet.empty() ? 0 : (packet[0] & 0x0F) * 4u;
      if (answer && packet.size() >= header + 12 && header >= 20 && packet[9] == 6) {
        const Connection key{
            get32(&packet[12]),
            static_cast<std::uint16_t>((packet[header] << 8) | packet[header + 1]),
            get32(&packet[16]),
            static_cast<std::uint16_t>((packet[header + 2] << 8) | packet[header + 3])};
        if (const auto found = sent.find(key); found != sent.end()) {
          for (int i = 0; i < 4; ++i)
            packet[header + 8 + i] = static_cast<std::uint8_t>(found->second >> (24 - 8 * i));
        }
      }
      forwarder.receive(packet);
      // Let refused proxy connections come back, so that flows reset their apps.
      io.poll();
    }
    io.poll();
  }
  require(forwarder::Stack::lwipHoldings() == 0, "lwIP holds nothing once the forwarder ends");
  return 0;
}
