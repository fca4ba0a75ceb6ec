#pragma once

// The UDP of one app socket (one source address and port) carried over one SOCKS5 UDP
// ASSOCIATE: datagrams to any host go to the proxy's relay with the host's address in front,
// and what the relay sends back reaches the app from the host it names. The association ends
// when its control connection does, or when the forwarder finds it idle.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "socks5.h"
#include "stack.h"

namespace tessaril::forwarder {

class UdpAssociation : public std::enable_shared_from_this<UdpAssociation> {
 public:
  struct Context {
    asio::io_context& io;
    Stack& stack;
    asio::ip::tcp::endpoint proxy;
  };

  // Datagrams that wait for the association to open; more are dropped, as a network would.
  static constexpr std::size_t kWaitingDatagrams = 32;

  // `ended` is called once, when the association has closed both its sockets.
  UdpAssociation(const Context& context, Endpoint app, std::function<void(UdpAssociation*)> ended);
  UdpAssociation(const UdpAssociation&) = delete;
  UdpAssociation& operator=(const UdpAssociation&) = delete;

  void start();
  // A datagram from the app to `target`.
  void send(const Endpoint& target, std::span<const std::uint8_t> payload);
  void close();
  std::chrono::steady_clock::time_point lastActive() const { return active; }

 private:
  enum class Phase { opening, open, ended };

  void opened(const Result<Endpoint>& relay);
  void receive();
  void watchControl();
  void end();

  Context context;
  Endpoint app;
  std::function<void(UdpAssociation*)> ended;
  Phase phase = Phase::opening;
  asio::ip::tcp::socket control;
  asio::ip::udp::socket relay;
  std::chrono::steady_clock::time_point active;
  // Whole datagrams, header included, that wait for the relay.
  std::vector<std::vector<std::uint8_t>> waiting;
  std::vector<std::uint8_t> incoming;
  std::uint8_t controlByte = 0;
};

}  // namespace tessaril::forwarder
