/*
 * Checks parseArguments against one accepted list of twelve strings, six flags each followed by
 * its value. The first test parses that list and a reordered one and compares all six settings;
 * the second spoils a fresh copy for each case and looks for the reason in the error text. The
 * positions in the refusal table index into kService, so reordering that list means renumbering
 * the table.
 */
#include "arguments.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaril::forwarder {
namespace {

// What the service passes.
const std::vector<std::string_view> kService = {
    "-device",     "tun://Tessaril", "-proxy",      "socks5://127.0.0.1:10809",
    "-loglevel",   "error",          "-tcp-rcvbuf", "32768",
    "-tcp-sndbuf", "32768",          "-mtu",        "1400"};

TEST(Arguments, TakesTheServicesTwelveInAnyOrder) {
  std::vector<std::string_view> reordered(kService.rbegin(), kService.rend());
  // Reversal puts each value before its flag ("1400", "-mtu"); swapping neighbours restores the
  // pairs but keeps them in reverse order. The step of two needs an even count, or i + 1 would run
  // past the end.
  for (std::size_t i = 0; i < reordered.size(); i += 2) std::swap(reordered[i], reordered[i + 1]);
  for (const auto& args : {kService, reordered}) {
    const auto settings = parseArguments(args);
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(settings->deviceName, "Tessaril");
    EXPECT_EQ(settings->proxy,
              asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 10809));
    EXPECT_EQ(settings->logLevel, LogLevel::error);
    EXPECT_EQ(settings->tcpReceiveBuffer, 32768u);
    EXPECT_EQ(settings->tcpSendBuffer, 32768u);
    EXPECT_EQ(settings->mtu, 1400u);
  }
}

struct Refusal {
  std::size_t at;            // the argument replaced (or, past the end, appended)
  std::string_view value;    // its replacement
  std::string_view because;  // what the error says
};

TEST(Arguments, RefusesAnythingElseWithTheReason) {
  // Numbers are tried just outside their bounds (4095, 8388609, 575), with a trailing space and
  // too long for 64 bits, so a partial or overflowing parse must not pass.
  const Refusal refusals[] = {
      {0, "--device", "unknown argument \"--device\""},
      {1, "Tessaril", "-device: \"Tessaril\" is not tun://"},
      {1, "tun://", "-device: \"tun://\" is not tun://"},
      {1, "tun://Tessaril VPN", "is not tun://"},
      {1, "tun://SixteenLettersXX", "is not tun://"},
      {3, "socks5://localhost:10809", "-proxy: \"socks5://localhost:10809\" is not socks5://"},
      {3, "http://127.0.0.1:10809", "is not socks5://"},
      {3, "socks5://127.0.0.1:0", "is not socks5://"},
      {3, "socks5://127.0.0.1:65536", "is not socks5://"},
      {3, "socks5://127.0.0.1", "is not socks5://"},
      {5, "verbose", "-loglevel: \"verbose\" is not one of"},
      {7, "-1", "-tcp-rcvbuf: \"-1\" is not a number from 4096 to 8388608"},
      {7, "4095", "is not a number from 4096"},
      {9, "8388609", "-tcp-sndbuf: \"8388609\" is not a number"},
      {11, "1400 ", "-mtu: \"1400 \" is not a number from 576 to 65535"},
      {11, "575", "is not a number from 576"},
      {11, "99999999999999999999", "is not a number"},
      {12, "-mtu", "-mtu is given twice"},
      {12, "-udp", "unknown argument \"-udp\""},
  };
  for (const auto& refusal : refusals) {
    auto args = kService;
    if (refusal.at < args.size()) {
      args[refusal.at] = refusal.value;
    } else {
      args.push_back(refusal.value);
      // The filler keeps the appended flag from failing for want of a value. It is also below 576,
      // so for the second -mtu the duplicate has to be what is reported.
      args.push_back("1");
    }
    const auto settings = parseArguments(args);
    ASSERT_FALSE(settings) << refusal.value;
    EXPECT_NE(settings.error().message().find(refusal.because), std::string::npos)
        << settings.error().message();
  }
  EXPECT_EQ(parseArguments(std::span(kService).first(11)).error().message(), "-mtu has no value");
  EXPECT_EQ(parseArguments(std::span(kService).first(10)).error().message(), "-mtu is missing");
}

}  // namespace
}  // namespace tessaril::forwarder
