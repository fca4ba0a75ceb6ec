/*
 * Builds and checks SOCKS5 messages and runs them in order over a TCP socket: connect, greeting,
 * method choice, request, reply. The reply has a variable length, so its first five bytes are read
 * first and decide how many more to wait for. The UDP functions keep no state and share the IPv4
 * address and port layout with the request and reply.
 */
#include "socks5.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string>

namespace tessaril::forwarder::socks5 {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0;
constexpr std::uint8_t kIpv4 = 1;
constexpr std::uint8_t kName = 3;
constexpr std::uint8_t kIpv6 = 4;

// Writes six bytes, so `out` needs that much room: the address, then the port with its high byte
// first. Port 443 becomes 0x01 0xBB.
void putEndpoint(std::uint8_t* out, const Endpoint& endpoint) {
  const auto bytes = endpoint.address.to_bytes();
  std::copy(bytes.begin(), bytes.end(), out);
  out[4] = static_cast<std::uint8_t>(endpoint.port >> 8);
  out[5] = static_cast<std::uint8_t>(endpoint.port & 0xff);
}

Endpoint getEndpoint(const std::uint8_t* in) {
  return {asio::ip::address_v4({in[0], in[1], in[2], in[3]}),
          static_cast<std::uint16_t>((in[4] << 8) | in[5])};
}

std::string replyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
  }
  return "reply code " + std::to_string(code);
}

}  // namespace

std::array<std::uint8_t, 3> greeting() {
  return {kVersion, 1, kNoAuthentication};
}

Result<void> checkMethodChoice(std::span<const std::uint8_t, 2> choice) {
  if (choice[0] != kVersion) return fail("not a SOCKS5 server");
  if (choice[1] != kNoAuthentication) return fail("the proxy asks for authentication");
  return {};
}

// Ten bytes: version, command, a reserved zero, address type, then address and port from offset 4.
std::array<std::uint8_t, 10> request(Command command, const Endpoint& target) {
  std::array<std::uint8_t, 10> message{kVersion, static_cast<std::uint8_t>(command), 0, kIpv4};
  putEndpoint(message.data() + 4, target);
  return message;
}

Result<std::size_t> replyRemainder(std::span<const std::uint8_t, 5> head) {
  if (head[0] != kVersion) return fail("not a SOCKS5 reply");
  // Checked before the address type, so a refusal is reported by its reason whatever address
  // follows it.
  if (head[1] != 0) return fail(replyText(head[1]));
  // The remainder: the address after its first byte, then the port.
  switch (head[3]) {
    case kIpv4:
      // Three address bytes and two port bytes; with the five already read, an IPv4 reply is 10
      // bytes.
      return 4 - 1 + 2;
    case kIpv6:
      return 16 - 1 + 2;
    case kName:
      // For a name, the fifth byte is its length, not its first character: 255 leaves 257 bytes to
      // read.
      return std::size_t{head[4]} + 2;
  }
  return fail("unknown address type in the reply");
}

std::optional<Endpoint> replyAddress(std::span<const std::uint8_t> reply) {
  // The size alone does not prove IPv4: a reply with a three-letter name is also 4 + 1 + 3 + 2 =
  // 10 bytes long.
  if (reply.size() != 10 || reply[3] != kIpv4) return std::nullopt;
  return getEndpoint(reply.data() + 4);
}

std::array<std::uint8_t, 10> udpHeader(const Endpoint& target) {
  std::array<std::uint8_t, 10> header{0, 0, 0, kIpv4};
  putEndpoint(header.data() + 4, target);
  return header;
}

std::optional<UdpDatagram> parseUdpDatagram(std::span<const std::uint8_t> datagram) {
  // Reserved (2), fragment number (1), address type (1), IPv4 address (4), port (2).
  if (datagram.size() < 10 || datagram[2] != 0 || datagram[3] != kIpv4) return std::nullopt;
  // The payload is a view into `datagram`, valid only as long as the caller's buffer.
  return UdpDatagram{getEndpoint(datagram.data() + 4), datagram.subspan(10)};
}

asio::awaitable<Result<Endpoint>> openSession(asio::ip::tcp::socket& socket,
                                              asio::ip::tcp::endpoint proxy, Command command,
                                              Endpoint target) {
  asio::error_code error;
  // Reads the shared `error`, so it must be called before another operation overwrites it.
  const auto step = [&](const char* what) {
    return fail(std::string(what) + ": " + error.message());
  };
  const auto io = [&error] { return asio::redirect_error(asio::use_awaitable, error); };

  co_await socket.async_connect(proxy, io());
  if (error) co_return step("connect to the proxy");
  // Failure to set this does not end the session; the next write overwrites `error`.
  socket.set_option(asio::ip::tcp::no_delay(true), error);

  const auto hello = greeting();
  co_await asio::async_write(socket, asio::buffer(hello), io());
  if (error) co_return step("greet the proxy");
  std::array<std::uint8_t, 2> choice{};
  co_await asio::async_read(socket, asio::buffer(choice), io());
  if (error) co_return step("read the proxy's method");
  if (auto chosen = checkMethodChoice(choice); !chosen) co_return fail("proxy", chosen.error());

  const auto asked = request(command, target);
  co_await asio::async_write(socket, asio::buffer(asked), io());
  if (error) co_return step("send the request");
  // The longest reply names a host of 255 bytes.
  std::array<std::uint8_t, 4 + 1 + 255 + 2> reply{};
  // Five bytes are present in every address form and suffice to compute the rest.
  co_await asio::async_read(socket, asio::buffer(reply.data(), 5), io());
  if (error) co_return step("read the proxy's reply");
  const auto remainder = replyRemainder(std::span<const std::uint8_t, 5>(reply.data(), 5));
  if (!remainder) co_return fail("proxy", remainder.error());
  // Reads exactly the reply's end, so bytes the target sends right after it stay in the socket for
  // the caller.
  co_await asio::async_read(socket, asio::buffer(reply.data() + 5, *remainder), io());
  if (error) co_return step("read the proxy's reply");
  co_return replyAddress(std::span(reply.data(), 5 + *remainder)).value_or(Endpoint{});
}

}  // namespace tessaril::forwarder::socks5
