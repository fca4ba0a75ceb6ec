/*
 * Turns the argument list into checked Settings or the reason for refusing it. A first pass sorts
 * the flag and value pairs into slots, a second makes sure no slot is empty, and only then are the
 * values parsed, one helper for each kind. The first failure ends the work, so a caller sees one
 * reason at a time.
 */
#include "arguments.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace tessaril::forwarder {

namespace {

constexpr std::string_view kDeviceScheme = "tun://";
constexpr std::string_view kProxyScheme = "socks5://";

// Takes digits only, so signs, spaces and an empty text give no value, as does a number beyond 32
// bits. Leading zeros are accepted: "0576" is 576.
std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both bounds are inclusive. The flag serves only to name the argument in the message.
Result<std::uint32_t> number(std::string_view flag, std::string_view text, std::uint32_t low,
                             std::uint32_t high) {
  const auto value = decimal(text);
  if (!value || *value < low || *value > high) {
    return fail(std::string(flag) + ": \"" + std::string(text) + "\" is not a number from " +
                std::to_string(low) + " to " + std::to_string(high));
  }
  return *value;
}

Result<std::string> deviceName(std::string_view text) {
  const auto refuse = [&] {
    return fail("-device: \"" + std::string(text) + "\" is not tun:// and a name of 1 to " +
                std::to_string(kMaxDeviceName) + " letters, digits, '.', '-' or '_'");
  };
  if (!text.starts_with(kDeviceScheme)) return refuse();
  const auto name = text.substr(kDeviceScheme.size());
  // An empty name passes this test, since all_of holds for an empty range; the size check below
  // refuses it.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
  if (name.empty() || name.size() > kMaxDeviceName || !plain) return refuse();
  return std::string(name);
}

Result<asio::ip::tcp::endpoint> proxyEndpoint(std::string_view text) {
  const auto refuse = [&] {
    return fail("-proxy: \"" + std::string(text) +
                "\" is not socks5:// and an IPv4 address and port");
  };
  if (!text.starts_with(kProxyScheme)) return refuse();
  const auto rest = text.substr(kProxyScheme.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  asio::error_code error;
  const auto address = asio::ip::make_address_v4(std::string(rest.substr(0, colon)), error);
  const auto port = decimal(rest.substr(colon + 1));
  // The port must be checked before it is narrowed to 16 bits, where 65536 would wrap to 0.
  if (error || !port || *port == 0 || *port > 65535) return refuse();
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(*port));
}

}  // namespace

Result<Settings> parseArguments(std::span<const std::string_view> args) {
  // The position of a flag here is also its index in values, and the code below reads the slots by
  // number. Changing the order means changing those indexes too.
  constexpr std::array<std::string_view, 6> kFlags{"-device",     "-proxy",      "-loglevel",
                                                   "-tcp-rcvbuf", "-tcp-sndbuf", "-mtu"};
  std::array<std::optional<std::string_view>, kFlags.size()> values;
  // Steps by pairs, so whatever follows a flag is its value, even if it looks like a flag: in
  // "-device -proxy" the name is "-proxy", which deviceName would refuse.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const auto flag = std::find(kFlags.begin(), kFlags.end(), args[i]);
    if (flag == kFlags.end()) return fail("unknown argument \"" + std::string(args[i]) + "\"");
    auto& value = values[static_cast<std::size_t>(flag - kFlags.begin())];
    // Comes before the check for a value, so a repeated flag at the end of the list is reported as
    // given twice.
    if (value) return fail(std::string(args[i]) + " is given twice");
    if (i + 1 == args.size()) return fail(std::string(args[i]) + " has no value");
    value = args[i + 1];
  }
  // From here on every slot is filled, which the dereferences below rely on.
  for (std::size_t i = 0; i < kFlags.size(); ++i) {
    if (!values[i]) return fail(std::string(kFlags[i]) + " is missing");
  }

  Settings settings;
  auto name = deviceName(*values[0]);
  if (!name) return std::unexpected(name.error());
  settings.deviceName = std::move(*name);
  auto proxy = proxyEndpoint(*values[1]);
  if (!proxy) return std::unexpected(proxy.error());
  settings.proxy = *proxy;
  const auto level = logLevelNamed(*values[2]);
  if (!level) {
    return fail("-loglevel: \"" + std::string(*values[2]) +
                "\" is not one of debug, info, warning, error, silent");
  }
  settings.logLevel = *level;
  // The error messages take the flag from the same index as the value, so the two must stay
  // paired.
  auto receive = number(kFlags[3], *values[3], kMinTcpBuffer, kMaxTcpBuffer);
  if (!receive) return std::unexpected(receive.error());
  settings.tcpReceiveBuffer = *receive;
  auto send = number(kFlags[4], *values[4], kMinTcpBuffer, kMaxTcpBuffer);
  if (!send) return std::unexpected(send.error());
  settings.tcpSendBuffer = *send;
  auto mtu = number(kFlags[5], *values[5], kMinMtu, kMaxMtu);
  if (!mtu) return std::unexpected(mtu.error());
  settings.mtu = *mtu;
  return settings;
}

std::string usageLine() {
  return "usage: tun2socks -device tun://<name> -proxy socks5://<IPv4 address>:<port> "
         "-loglevel debug|info|warning|error|silent -tcp-rcvbuf <bytes> -tcp-sndbuf <bytes> "
         "-mtu <bytes>";
}

}  // namespace tessaril::forwarder
