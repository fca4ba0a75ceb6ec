#pragma once

// The local front on 127.0.0.1:"mixed-port": SOCKS5 (no authentication; CONNECT and UDP ASSOCIATE)
// and HTTP proxy requests (CONNECT and absolute-form) on one port, told apart by the first byte.
// Pure parsing: the relay feeds it the client's first bytes and acts on its steps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaril::proxy {

// The SOCKS5 address form Shadowsocks also uses: [type][address][port]. 0 when `data` holds
// only its beginning; `kBadAddress` when it is not one.
inline constexpr std::size_t kBadAddress = static_cast<std::size_t>(-1);
std::size_t socksAddressSize(const std::uint8_t* data, std::size_t size);

// Replies the front sends. The SOCKS5 replies name 0.0.0.0:0 as the bound address.
namespace reply {
inline const std::string kSocksSucceeded("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
inline const std::string kSocksFailed("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
inline const std::string kSocksRefused("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
inline const std::string kHttpEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
inline const std::string kHttpBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}  // namespace reply

class FrontParser {
 public:
  // The most a client may send before its request is complete (an HTTP request's head).
  static constexpr std::size_t kMaxRequest = 16 * 1024;

  enum class Action {
    needMore,   // send `reply` (if any), then read more
    connect,    // send `reply` (if any), open a tunnel to `address`; then `upstream` goes first
    associate,  // send `reply` (if any), then start a UDP association
    refuse,     // send `reply` (if any) and close
  };
  enum class Kind { unknown, socks, http };
  struct Step {
    Action action = Action::needMore;
    std::string reply;
    std::string address;   // connect: the target in SOCKS5 address form
    std::string upstream;  // connect: bytes for the target before the client's next ones
    // connect: the reply once the tunnel is open, and the one when it cannot be opened.
    std::string connectedReply;
    std::string failedReply;
  };

  // Takes the client's next bytes; every byte after a complete request lands in `upstream`.
  Step push(std::string_view bytes);
  Kind kind() const { return protocol; }

 private:
  Step socks();
  Step http();

  enum class Stage { start, greeting, request, done };
  Stage stage = Stage::start;
  Kind protocol = Kind::unknown;
  std::string buffer;
};

}  // namespace tessaril::proxy
