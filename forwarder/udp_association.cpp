#include "udp_association.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <string>

#include "log.h"

namespace tessaril::forwarder {

namespace {

// The largest datagram a relay can send: an IPv4 UDP payload with the SOCKS5 header.
constexpr std::size_t kLargestDatagram = 65535;

// A full socket buffer or an unreachable relay loses the datagram, as a network would.
template <class Buffers>
void sendOrDrop(asio::ip::udp::socket& relay, const Buffers& datagram) {
  asio::error_code ignored;
  relay.send(datagram, 0, ignored);
}

}  // namespace

UdpAssociation::UdpAssociation(const Context& settings, Endpoint source,
                               std::function<void(UdpAssociation*)> done)
    : context(settings),
      app(source),
      ended(std::move(done)),
      control(settings.io),
      relay(settings.io),
      active(std::chrono::steady_clock::now()) {}

void UdpAssociation::start() {
  // The datagrams' source is not known to the proxy beforehand: ask with the unspecified address.
  asio::co_spawn(context.io,
                 socks5::openSession(control, context.proxy, socks5::Command::udpAssociate, {}),
                 [self = shared_from_this()](std::exception_ptr thrown, Result<Endpoint> bound) {
                   if (thrown) bound = fail("the SOCKS exchange failed");
                   self->opened(bound);
                 });
}

void UdpAssociation::opened(const Result<Endpoint>& bound) {
  if (phase != Phase::opening) return;
  if (!bound) {
    log(LogLevel::info, "UDP association: " + bound.error().message());
    end();
    return;
  }
  // An unspecified relay address means the proxy's own.
  const asio::ip::udp::endpoint relayAt(
      bound->address.is_unspecified() ? context.proxy.address() : bound->address, bound->port);
  asio::error_code error;
  const auto local = control.local_endpoint(error);
  if (!error) relay.open(asio::ip::udp::v4(), error);
  // From the address the control connection has, which a proxy may insist on.
  if (!error) relay.bind({local.address(), 0}, error);
  if (!error) relay.connect(relayAt, error);
  if (!error) relay.non_blocking(true, error);
  if (error) {
    log(LogLevel::info, "UDP association: relay socket: " + error.message());
    end();
    return;
  }
  phase = Phase::open;
  for (const auto& datagram : waiting) sendOrDrop(relay, asio::buffer(datagram));
  waiting.clear();
  waiting.shrink_to_fit();
  incoming.resize(kLargestDatagram);
  receive();
  watchControl();
}

void UdpAssociation::send(const Endpoint& target, std::span<const std::uint8_t> payload) {
  if (phase == Phase::ended) return;
  active = std::chrono::steady_clock::now();
  const auto header = socks5::udpHeader(target);
  if (phase == Phase::open) {
    sendOrDrop(relay,
               std::array{asio::buffer(header), asio::buffer(payload.data(), payload.size())});
    return;
  }
  if (waiting.size() == kWaitingDatagrams) return;
  auto& datagram = waiting.emplace_back(header.begin(), header.end());
  datagram.insert(datagram.end(), payload.begin(), payload.end());
}

void UdpAssociation::receive() {
  relay.async_receive(asio::buffer(incoming), [self = shared_from_this()](
                                                  const asio::error_code& error, std::size_t size) {
    if (self->phase != Phase::open) return;
    if (error) {
      // The relay is gone (for example an ICMP "port unreachable" on the connected socket).
      self->end();
      return;
    }
    if (const auto datagram = socks5::parseUdpDatagram(std::span(self->incoming.data(), size))) {
      self->active = std::chrono::steady_clock::now();
      self->context.stack.sendDatagram(datagram->source, self->app, datagram->payload);
    }
    self->receive();
  });
}

void UdpAssociation::watchControl() {
  // The proxy keeps the association while the control connection stays open; nothing else
  // comes over it, so any end or byte ends the association.
  control.async_read_some(asio::buffer(&controlByte, 1),
                          [self = shared_from_this()](const asio::error_code&, std::size_t) {
                            if (self->phase == Phase::open) self->end();
                          });
}

void UdpAssociation::close() {
  end();
}

void UdpAssociation::end() {
  if (phase == Phase::ended) return;
  phase = Phase::ended;
  asio::error_code ignored;
  control.close(ignored);
  relay.close(ignored);
  waiting.clear();
  ended(this);
}

}  // namespace tessaril::forwarder
