/*
 * Carries datagrams between a loopback socket and a socket connected to the server, in two
 * independent receive loops that start once the server's address is resolved. Each loop keeps one
 * receive pending and one buffer, in which packets are sealed or opened in place, and arms itself
 * again whether the last datagram was forwarded or dropped. The pending handlers share ownership
 * of the association, so it lives until close() ends both receives.
 */
#include "udp_relay.h"

#include <cstring>

#include "codec.h"
#include "crypto_library.h"
#include "front.h"

namespace tessaril::proxy {

namespace {

// The largest datagram, plus what a packet adds around it.
constexpr std::size_t kMaxDatagram = 65535;
constexpr std::size_t kRoom = kMaxDatagram + 64;
// [reserved 2][fragment 1] before the address in the client's datagrams.
constexpr std::size_t kSocksUdpHeader = 3;

}  // namespace

Result<std::shared_ptr<UdpAssociation>> UdpAssociation::open(RelayContext& context,
                                                             Clock::time_point& lastActive) {
  // start() calls shared_from_this(), which throws unless a shared pointer already owns the
  // object.
  auto association = std::make_shared<UdpAssociation>(context, lastActive);
  asio::error_code ec;
  association->local.open(asio::ip::udp::v4(), ec);
  if (!ec) association->local.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) return fail("udp port: " + ec.message());
  return association;
}

UdpAssociation::UdpAssociation(RelayContext& shared, Clock::time_point& sessionActive)
    : context(shared), lastActive(&sessionActive), local(shared.io), remote(shared.io) {}

asio::ip::udp::endpoint UdpAssociation::localEndpoint() const {
  asio::error_code ec;
  return local.local_endpoint(ec);
}

void UdpAssociation::start() {
  context.resolveServer(
      [self = shared_from_this()](const asio::error_code& ec, RelayContext::Endpoints endpoints) {
        // close() may have run during the lookup; going on would open a remote socket that no
        // later close() shuts, since `closed` is already set.
        if (self->closed) return;
        if (ec || endpoints.empty()) return self->close();
        const asio::ip::udp::endpoint server(endpoints.front().address(), endpoints.front().port());
        asio::error_code error;
        self->remote.open(server.protocol(), error);
        // Connected: only the server's packets are taken.
        if (!error) self->remote.connect(server, error);
        // The sends inside the handlers are synchronous, so on a blocking socket a full send
        // buffer would stall the I/O thread.
        if (!error) self->remote.non_blocking(true, error);
        if (!error) self->local.non_blocking(true, error);
        if (error) return self->close();
        self->up.reset(new std::uint8_t[kRoom]);
        self->down.reset(new std::uint8_t[kRoom]);
        self->receiveFromClient();
        self->receiveFromServer();
      });
}

void UdpAssociation::close() {
  if (closed) return;
  closed = true;
  asio::error_code ec;
  local.close(ec);
  remote.close(ec);
}

void UdpAssociation::touch() {
  *lastActive = Clock::now();
}

void UdpAssociation::receiveFromClient() {
  // The datagram lands so that its address starts where the packet's salt ends: sealed in place.
  const std::size_t salt = context.spec.saltSize;
  // With a 32-byte salt the datagram starts at offset 29 and its address at 32. The salt must have
  // at least three bytes, or this pointer would fall before the buffer, and at most 32 to fit
  // `fresh` below.
  std::uint8_t* at = up.get() + salt - kSocksUdpHeader;
  local.async_receive_from(
      asio::buffer(at, kMaxDatagram), sender,
      [self = shared_from_this(), at, salt](const asio::error_code& ec, std::size_t size) {
        if (self->closed) return;
        if (ec) return self->close();
        // The first sender is the client; others, fragments and malformed datagrams are dropped.
        if (!self->client) self->client = self->sender;
        // The size is compared first because the subtraction is unsigned: for a 2-byte datagram it
        // would wrap to a huge length.
        const std::size_t address =
            size > kSocksUdpHeader ? socksAddressSize(at + kSocksUdpHeader, size - kSocksUdpHeader)
                                   : kBadAddress;
        if (self->sender == *self->client && at[2] == 0 && address != 0 && address != kBadAddress) {
          self->touch();
          std::uint8_t fresh[32];
          strongRandom({fresh, salt});
          if (auto sealed = sealPacket(self->context.spec, self->context.masterKey, {fresh, salt},
                                       self->up.get(), size - kSocksUdpHeader)) {
            asio::error_code error;
            // A datagram the system cannot take now is dropped, as the network may drop it.
            self->remote.send(asio::buffer(self->up.get(), *sealed), 0, error);
          }
        }
        self->receiveFromClient();
      });
}

void UdpAssociation::receiveFromServer() {
  // Three bytes stay free in front of the packet, so the SOCKS header can be put before the
  // plaintext without leaving the buffer.
  std::uint8_t* at = down.get() + kSocksUdpHeader;
  remote.async_receive(
      asio::buffer(at, kRoom - kSocksUdpHeader),
      [self = shared_from_this(), at](const asio::error_code& ec, std::size_t size) {
        if (self->closed) return;
        // A refused send to the server comes back as an error of the next receive.
        if (ec && ec != asio::error::connection_refused) return self->close();
        // After a refusal there is no packet to open; the failed result skips the delivery and
        // leads straight to the next receive.
        auto plain = ec ? Result<std::span<std::uint8_t>>(fail("refused"))
                        : openPacket(self->context.spec, self->context.masterKey, at, size);
        if (plain && self->client) {
          const std::size_t address = socksAddressSize(plain->data(), plain->size());
          if (address != 0 && address != kBadAddress) {
            self->touch();
            // The plaintext already starts with an address in SOCKS form, so three zero bytes
            // before it (reserved, fragment 0) complete the client's datagram.
            std::uint8_t* datagram = plain->data() - kSocksUdpHeader;
            std::memset(datagram, 0, kSocksUdpHeader);
            asio::error_code error;
            self->local.send_to(asio::buffer(datagram, plain->size() + kSocksUdpHeader),
                                *self->client, 0, error);
          }
        }
        self->receiveFromServer();
      });
}

}  // namespace tessaril::proxy
