#pragma once

// A SOCKS5 UDP association: a loopback UDP port for the client; each datagram it sends there
// ([reserved][fragment 0][address][data]) goes to the server as one sealed packet, each packet of
// the server back to the client. It lives as long as the TCP connection that asked for it.

#include <asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "common/error.h"
#include "relay_context.h"

namespace tessaril::proxy {

class UdpAssociation : public std::enable_shared_from_this<UdpAssociation> {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the client's port on 127.0.0.1; every datagram in either direction sets `lastActive`
  // (the session's, which outlives the association's use of it: `close` ends that use).
  static Result<std::shared_ptr<UdpAssociation>> open(RelayContext& context,
                                                      Clock::time_point& lastActive);
  UdpAssociation(RelayContext& shared, Clock::time_point& sessionActive);

  asio::ip::udp::endpoint localEndpoint() const;
  // Finds the server, then relays until `close`.
  void start();
  void close();

 private:
  void receiveFromClient();
  void receiveFromServer();
  void touch();

  RelayContext& context;
  Clock::time_point* lastActive;
  asio::ip::udp::socket local;
  asio::ip::udp::socket remote;
  asio::ip::udp::endpoint sender;
  std::optional<asio::ip::udp::endpoint> client;
  std::unique_ptr<std::uint8_t[]> up;
  std::unique_ptr<std::uint8_t[]> down;
  bool closed = false;
};

}  // namespace tessaril::proxy
