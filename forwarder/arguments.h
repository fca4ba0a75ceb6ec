#pragma once

// The forwarder's command line: the twelve arguments the service passes, as flag and value pairs
//   -device tun://<name>  -proxy socks5://<IPv4>:<port>  -loglevel <level>
//   -tcp-rcvbuf <bytes>  -tcp-sndbuf <bytes>  -mtu <bytes>
// each exactly once, in any order. Anything else is refused with the reason.

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "log.h"

namespace tessaril::forwarder {

// The bounds of the values. The window scale compiled into lwIP covers kMaxTcpBuffer; lwIP needs
// at least two full segments in either buffer.
inline constexpr std::uint32_t kMinTcpBuffer = 4096;
inline constexpr std::uint32_t kMaxTcpBuffer = 8 * 1024 * 1024;
inline constexpr std::uint32_t kMinMtu = 576;
inline constexpr std::uint32_t kMaxMtu = 65535;
// Linux allows 15 bytes for an interface name; Windows more. One rule for both.
inline constexpr std::size_t kMaxDeviceName = 15;

struct Settings {
  // The TUN adapter's name: "Tessaril" of "tun://Tessaril".
  std::string deviceName;
  // The SOCKS5 server every flow goes to.
  asio::ip::tcp::endpoint proxy;
  LogLevel logLevel = LogLevel::error;
  // lwIP's receive window (what the apps may send before the SOCKS side takes it) and send
  // buffer (what may wait for the apps' acknowledgements), per TCP flow.
  std::uint32_t tcpReceiveBuffer = 0;
  std::uint32_t tcpSendBuffer = 0;
  std::uint32_t mtu = 0;
};

// The settings of `args` (the arguments after the program's name), or why they are refused.
Result<Settings> parseArguments(std::span<const std::string_view> args);

// The one usage line printed with a refusal.
std::string usageLine();

}  // namespace tessaril::forwarder
