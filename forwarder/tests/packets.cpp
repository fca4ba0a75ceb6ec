/*
 * Builds checksummed IPv4 packets around TCP segments and UDP datagrams, and reads such packets
 * back into fields. Building runs inside out: tcpPacket and udpPacket lay out the transport header
 * and payload with the checksum still zero, then ipPacket puts a 20-byte header in front and fills
 * in both checksums. parse goes the other way and verifies a checksum by summing the bytes with
 * the stored value included, which folds to 0 when they agree.
 */
#include "packets.h"

namespace tessaril::forwarder::packets {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint16_t get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}
std::uint32_t get32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         at[3];
}
// Only the low 16 bits are kept, so a length passed here has to stay within 65535.
void put16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}
void put32(std::uint8_t* at, std::uint32_t value) {
  put16(at, value >> 16);
  put16(at + 2, value & 0xFFFF);
}

// The one's complement sum of RFC 1071, folded.
std::uint32_t sum(std::span<const std::uint8_t> bytes, std::uint32_t total = 0) {
  // Carries gather in the upper half of total until fold. 32 bits hold 65537 words of 0xFFFF, more
  // than one IPv4 packet can contain.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) total += get16(bytes.data() + i);
  // An odd last byte counts as the high half of a zero-padded word: 0xAB adds 0xAB00. So only the
  // last span of a chained sum may have an odd size.
  if (bytes.size() % 2 != 0) total += std::uint32_t{bytes.back()} << 8;
  return total;
}
// Adding the carries back can carry again, hence the loop: 0x2FFFE becomes 0x10000, then 1, and
// the result is 0xFFFE.
std::uint16_t fold(std::uint32_t total) {
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<std::uint16_t>(~total);
}

// The transport checksum over the pseudo-header and `segment`.
std::uint16_t transportChecksum(const std::uint8_t* ip, std::uint8_t protocol,
                                std::span<const std::uint8_t> segment) {
  // These eight bytes are both addresses, so ipPacket has to write them before it asks for this
  // checksum.
  std::uint32_t total = sum(std::span(ip + 12, 8));
  total += protocol;
  total += static_cast<std::uint32_t>(segment.size());
  return fold(sum(segment, total));
}

std::vector<std::uint8_t> ipPacket(const Endpoint& source, const Endpoint& destination,
                                   std::uint8_t protocol, std::span<const std::uint8_t> segment) {
  std::vector<std::uint8_t> packet(20 + segment.size());
  // Version 4 and a header of five 32-bit words, so no IP options.
  packet[0] = 0x45;
  put16(&packet[2], static_cast<std::uint32_t>(packet.size()));
  packet[6] = 0x40;  // don't fragment
  packet[8] = 64;
  packet[9] = protocol;
  put32(&packet[12], source.address.to_uint());
  put32(&packet[16], destination.address.to_uint());
  // Comes after the other header fields, which it covers; its own two bytes are still zero from
  // the vector's construction.
  put16(&packet[10], fold(sum(std::span(packet.data(), 20))));
  std::copy(segment.begin(), segment.end(), packet.begin() + 20);
  const int checksumAt = protocol == kTcp ? 16 : 6;
  put16(&packet[20 + checksumAt], transportChecksum(packet.data(), protocol, segment));
  return packet;
}

}  // namespace

std::vector<std::uint8_t> tcpPacket(const TcpSegment& segment) {
  const std::size_t header = segment.mss ? 24 : 20;
  std::vector<std::uint8_t> tcp(header + segment.payload.size());
  put16(&tcp[0], segment.source.port);
  put16(&tcp[2], segment.destination.port);
  put32(&tcp[4], segment.seq);
  put32(&tcp[8], segment.ack);
  // The length in 32-bit words sits in the high nibble: 24 bytes with the MSS option give 6,
  // stored as 0x60.
  tcp[12] = static_cast<std::uint8_t>((header / 4) << 4);
  tcp[13] = segment.flags;
  put16(&tcp[14], segment.window);
  if (segment.mss) {
    tcp[20] = 2;
    tcp[21] = 4;
    put16(&tcp[22], *segment.mss);
  }
  std::copy(segment.payload.begin(), segment.payload.end(), tcp.begin() + header);
  return ipPacket(segment.source, segment.destination, kTcp, tcp);
}

std::vector<std::uint8_t> udpPacket(const Endpoint& source, const Endpoint& destination,
                                    std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> udp(8 + payload.size());
  put16(&udp[0], source.port);
  put16(&udp[2], destination.port);
  put16(&udp[4], static_cast<std::uint32_t>(udp.size()));
  std::copy(payload.begin(), payload.end(), udp.begin() + 8);
  return ipPacket(source, destination, kUdp, udp);
}

std::optional<Packet> parse(std::span<const std::uint8_t> bytes) {
  // The size test comes first, so the fixed header fields can be read without further checks.
  if (bytes.size() < 20 || (bytes[0] >> 4) != 4) return std::nullopt;
  const std::size_t header = (bytes[0] & 0x0F) * 4u;
  const std::size_t length = get16(&bytes[2]);
  if (header < 20 || length != bytes.size() || header > length) return std::nullopt;
  Packet packet;
  packet.protocol = bytes[9];
  packet.source.address = asio::ip::address_v4(get32(&bytes[12]));
  packet.destination.address = asio::ip::address_v4(get32(&bytes[16]));
  // The mask keeps the more-fragments bit and the offset but drops don't-fragment, so the 0x4000
  // that ipPacket writes does not count as a fragment.
  packet.fragment = (get16(&bytes[6]) & 0x3FFF) != 0;
  packet.checksumsValid = fold(sum(bytes.first(header))) == 0;
  // A later fragment has no transport header and the transport checksum needs the whole datagram,
  // so reading stops here.
  if (packet.fragment) return packet;
  const auto segment = bytes.subspan(header);
  if (packet.protocol == kTcp) {
    if (segment.size() < 20) return std::nullopt;
    // Options are skipped, not read: a SYN with an MSS has offset 24, and tcp.mss stays empty.
    const std::size_t offset = (segment[12] >> 4) * 4u;
    if (offset < 20 || offset > segment.size()) return std::nullopt;
    packet.source.port = packet.tcp.source.port = get16(&segment[0]);
    packet.destination.port = packet.tcp.destination.port = get16(&segment[2]);
    packet.tcp.source.address = packet.source.address;
    packet.tcp.destination.address = packet.destination.address;
    packet.tcp.seq = get32(&segment[4]);
    packet.tcp.ack = get32(&segment[8]);
    packet.tcp.flags = segment[13];
    packet.tcp.window = get16(&segment[14]);
    packet.tcp.payload.assign(segment.begin() + static_cast<std::ptrdiff_t>(offset), segment.end());
    // A wrong checksum clears the flag but still returns the packet, so a test can look at its
    // fields.
    packet.checksumsValid =
        packet.checksumsValid && transportChecksum(bytes.data(), kTcp, segment) == 0;
  } else if (packet.protocol == kUdp) {
    if (segment.size() < 8 || get16(&segment[4]) != segment.size()) return std::nullopt;
    packet.source.port = get16(&segment[0]);
    packet.destination.port = get16(&segment[2]);
    packet.udpPayload.assign(segment.begin() + 8, segment.end());
    // 0 means the sender made no checksum, which IPv4 allows.
    packet.checksumsValid =
        packet.checksumsValid &&
        (get16(&segment[6]) == 0 || transportChecksum(bytes.data(), kUdp, segment) == 0);
  }
  // Other protocols get here with only the IP header read and checked.
  return packet;
}

}  // namespace tessaril::forwarder::packets
