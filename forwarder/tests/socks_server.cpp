/*
 * Runs a blocking SOCKS5 server for tests on one background thread, which accepts connections and
 * handles them one at a time. Each connection passes through the greeting and a ten-byte IPv4
 * request, and is then refused, parked unanswered or granted, depending on the answer fixed at
 * construction. Granted sockets are queued under the lock, and the test thread takes them out
 * without waiting, so an empty result may only mean "not yet".
 */
#include "socks_server.h"

#include <array>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace tessaril::forwarder::testing {

namespace {

// Builds the SOCKS5 reply with an IPv4 address; the port goes high byte first, so 1080 (0x0438)
// becomes 4, 56.
std::array<std::uint8_t, 10> reply(std::uint8_t code, const asio::ip::address_v4& address,
                                   std::uint16_t port) {
  const auto bytes = address.to_bytes();
  return {5,
          code,
          0,
          1,
          bytes[0],
          bytes[1],
          bytes[2],
          bytes[3],
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port)};
}

}  // namespace

SocksServer::SocksServer(Answer kind, int receiveBuffer) : answer(kind), acceptor(io) {
  acceptor.open(asio::ip::tcp::v4());
  // Set before listening, because accepted sockets inherit the size and TCP settles its window
  // scaling during the handshake.
  if (receiveBuffer > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  acceptor.bind({asio::ip::address_v4::loopback(), 0});
  acceptor.listen();
  listening = acceptor.local_endpoint();
  thread = std::thread([this] { serve(); });
}

SocksServer::~SocksServer() {
  // Must be set before the waking connection, or serve() would handle that connection and block in
  // accept again, and the join would never return.
  stopping = true;
  // A connection wakes the blocking accept.
  asio::error_code ignored;
  asio::ip::tcp::socket waker(io);
  waker.connect(listening, ignored);
  thread.join();
}

template <class Request>
std::optional<Request> SocksServer::takeFirst(std::deque<Request>& queue) {
  std::lock_guard guard(lock);
  if (queue.empty()) return std::nullopt;
  auto taken = std::move(queue.front());
  queue.pop_front();
  return taken;
}

std::optional<SocksServer::Connect> SocksServer::takeConnect() {
  return takeFirst(connects);
}

std::optional<SocksServer::Association> SocksServer::takeAssociation() {
  return takeFirst(associations);
}

void SocksServer::serve() {
  for (;;) {
    asio::error_code error;
    asio::ip::tcp::socket client(io);
    acceptor.accept(client, error);
    if (stopping) return;
    if (!error) handle(std::move(client));
  }
}

void SocksServer::handle(asio::ip::tcp::socket client) {
  asio::error_code error;
  std::array<std::uint8_t, 3> greeting{};
  asio::read(client, asio::buffer(greeting), error);
  if (error) return;
  asio::write(client, asio::buffer(std::array<std::uint8_t, 2>{5, 0}), error);
  std::array<std::uint8_t, 10> request{};
  asio::read(client, asio::buffer(request), error);
  if (error) return;
  ++requestCount;
  if (answer == Answer::silent) {
    std::lock_guard guard(lock);
    unanswered.push_back(std::move(client));
    return;
  }
  const auto loopback = asio::ip::address_v4::loopback();
  if (answer == Answer::refuse) {
    asio::write(client, asio::buffer(reply(5, loopback, 0)), error);
    return;
  }
  if (request[1] == 1) {
    const socks5::Endpoint target{
        asio::ip::address_v4({request[4], request[5], request[6], request[7]}),
        static_cast<std::uint16_t>((request[8] << 8) | request[9])};
    // The client can see the grant before the connection is queued, so a test may have to retry
    // takeConnect().
    asio::write(client, asio::buffer(reply(0, loopback, listening.port())), error);
    std::lock_guard guard(lock);
    connects.push_back({target, std::move(client)});
    return;
  }
  // Port 0 lets the system choose; binding comes first so that the reply can name the port.
  asio::ip::udp::socket relay(io, {loopback, 0});
  asio::write(client, asio::buffer(reply(0, loopback, relay.local_endpoint().port())), error);
  std::lock_guard guard(lock);
  associations.push_back({std::move(client), std::move(relay)});
}

}  // namespace tessaril::forwarder::testing
