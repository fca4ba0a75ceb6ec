/*
 * Pins the SOCKS5 messages byte for byte: the requests sent to the proxy, the sizing and reading
 * of its replies, and the wrapping and unwrapping of UDP datagrams. The functions run on fixed
 * arrays with no socket involved. Method and reply failures are matched by their exact message, so
 * rewording one breaks a test here.
 */
#include "socks5.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaril::forwarder::socks5 {
namespace {

const Endpoint kTarget{asio::ip::make_address_v4("203.0.113.9"), 443};

TEST(Socks5, RequestsCarryTheCommandAndTheIpv4Target) {
  EXPECT_EQ(greeting(), (std::array<std::uint8_t, 3>{5, 1, 0}));
  // The port goes high byte first: 443 is 1 * 256 + 187.
  EXPECT_EQ(request(Command::connect, kTarget),
            (std::array<std::uint8_t, 10>{5, 1, 0, 1, 203, 0, 113, 9, 1, 187}));
  EXPECT_EQ(request(Command::udpAssociate, {}),
            (std::array<std::uint8_t, 10>{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  const std::uint8_t authentication[] = {5, 2};
  const std::uint8_t none[] = {5, 0};
  EXPECT_TRUE(checkMethodChoice(none));
  EXPECT_EQ(checkMethodChoice(authentication).error().message(),
            "the proxy asks for authentication");
}

TEST(Socks5, RepliesGiveTheirLengthAndBoundAddressOrTheFailure) {
  struct Case {
    std::vector<std::uint8_t> reply;  // a whole reply
    std::optional<Endpoint> bound;
  };
  // One reply for each address type. 0x2A19 is port 10777; the name and the IPv6 address are valid
  // replies too, but give no bound address.
  const Case cases[] = {
      {{5, 0, 0, 1, 127, 0, 0, 1, 0x2A, 0x19},
       Endpoint{asio::ip::make_address_v4("127.0.0.1"), 10777}},
      {{5, 0, 0, 3, 4, 'p', 'r', 'o', 'x', 0, 80}, std::nullopt},
      {std::vector<std::uint8_t>{5, 0, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0,
                                 0, 0, 0, 0, 0,    0, 0,    0,    1, 0, 53},
       std::nullopt},
  };
  for (const auto& [reply, bound] : cases) {
    // Five bytes are enough to size a reply, as the fifth is a name's length: 4 for "prox" leaves
    // 4 + 2 port bytes, 11 in all.
    const auto rest = replyRemainder(std::span<const std::uint8_t, 5>(reply.data(), 5));
    ASSERT_TRUE(rest);
    EXPECT_EQ(5 + *rest, reply.size());
    EXPECT_EQ(replyAddress(reply), bound);
  }
  const std::uint8_t refused[] = {5, 5, 0, 1, 0};
  const std::uint8_t unknownType[] = {5, 0, 0, 9, 0};
  const std::uint8_t notSocks5[] = {4, 0, 0, 1, 0};
  EXPECT_EQ(replyRemainder(refused).error().message(), "connection refused");
  EXPECT_EQ(replyRemainder(unknownType).error().message(), "unknown address type in the reply");
  EXPECT_EQ(replyRemainder(notSocks5).error().message(), "not a SOCKS5 reply");
}

TEST(Socks5, UdpDatagramsNameTheirHostAndRefuseFragmentsAndOtherForms) {
  std::vector<std::uint8_t> datagram;
  const auto header = udpHeader(kTarget);
  datagram.assign(header.begin(), header.end());
  datagram.push_back('x');
  const auto parsed = parseUdpDatagram(datagram);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->source, kTarget);
  EXPECT_EQ(std::vector<std::uint8_t>(parsed->payload.begin(), parsed->payload.end()),
            std::vector<std::uint8_t>{'x'});

  // Each copy spoils one header byte: the fragment number at 2, the address type at 3.
  auto fragment = datagram;
  fragment[2] = 1;
  auto named = datagram;
  named[3] = 3;
  EXPECT_FALSE(parseUdpDatagram(fragment));
  EXPECT_FALSE(parseUdpDatagram(named));
  // Nine bytes end inside the port of the ten-byte IPv4 header.
  EXPECT_FALSE(parseUdpDatagram(std::span(datagram).first(9)));
}

}  // namespace
}  // namespace tessaril::forwarder::socks5
