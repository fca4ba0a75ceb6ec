#pragma once

// The SOCKS5 client side (RFC 1928) the forwarder speaks to the proxy: no authentication, CONNECT
// for TCP flows and UDP ASSOCIATE for UDP, IPv4 addresses only on our side. The messages are pure
// functions; `openSession` runs the exchange on a socket.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"

namespace tessaril::forwarder::socks5 {

enum class Command : std::uint8_t { connect = 1, udpAssociate = 3 };

struct Endpoint {
  asio::ip::address_v4 address;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The client's greeting: version 5, one method, "no authentication".
std::array<std::uint8_t, 3> greeting();
// The server's choice of method: it must be "no authentication".
Result<void> checkMethodChoice(std::span<const std::uint8_t, 2> choice);

// A request for `command` with the IPv4 address form of `target`.
std::array<std::uint8_t, 10> request(Command command, const Endpoint& target);

// The reply's first five bytes (version, reply code, reserved, address type and the address's
// first byte): how many bytes of it follow, or the failure the reply code reports.
Result<std::size_t> replyRemainder(std::span<const std::uint8_t, 5> head);
// The bound address of a whole reply when it is IPv4; nullopt for a name or an IPv6 address.
std::optional<Endpoint> replyAddress(std::span<const std::uint8_t> reply);

// The header of a UDP datagram to `target` through the association.
std::array<std::uint8_t, 10> udpHeader(const Endpoint& target);
struct UdpDatagram {
  Endpoint source;
  std::span<const std::uint8_t> payload;
};
// A datagram the proxy relayed from an IPv4 host; nullopt when it is too short, a fragment or
// from an address of another form.
std::optional<UdpDatagram> parseUdpDatagram(std::span<const std::uint8_t> datagram);

// Connects `socket` to `proxy` and asks for `command` towards `target`. The result is the address
// the proxy bound for it (for UDP ASSOCIATE, where to send the datagrams; unspecified when the
// proxy answered with a name or an IPv6 address), or the failure with its step.
asio::awaitable<Result<Endpoint>> openSession(asio::ip::tcp::socket& socket,
                                              asio::ip::tcp::endpoint proxy, Command command,
                                              Endpoint target);

}  // namespace tessaril::forwarder::socks5
