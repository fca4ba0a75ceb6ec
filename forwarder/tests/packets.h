#pragma once

// IPv4 TCP and UDP packets as an app's network stack writes them into the adapter, and the
// reading of what the forwarder writes back, checksums checked: for the forwarder's tests and its
// fuzz harness.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "socks5.h"

namespace tessaril::forwarder::packets {

using socks5::Endpoint;

enum TcpFlag : std::uint8_t { fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10 };

struct TcpSegment {
  Endpoint source;
  Endpoint destination;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0xFFFF;
  // The MSS option, sent with a SYN.
  std::optional<std::uint16_t> mss;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> tcpPacket(const TcpSegment& segment);
std::vector<std::uint8_t> udpPacket(const Endpoint& source, const Endpoint& destination,
                                    std::span<const std::uint8_t> payload);

struct Packet {
  std::uint8_t protocol = 0;
  Endpoint source;
  Endpoint destination;
  // The IP header's checksum and, for a whole TCP or UDP packet, the transport checksum.
  bool checksumsValid = false;
  // Part of a fragmented datagram: only the IP header is read.
  bool fragment = false;
  TcpSegment tcp;
  std::vector<std::uint8_t> udpPayload;
};

// A well-formed IPv4 packet (version, header and total length agree with the bytes); nullopt
// for anything else.
std::optional<Packet> parse(std::span<const std::uint8_t> bytes);

}  // namespace tessaril::forwarder::packets
