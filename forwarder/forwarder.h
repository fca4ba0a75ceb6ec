#pragma once

// The forwarder: packets from the adapter go into lwIP; every TCP connection that lwIP ends
// becomes a SOCKS5 CONNECT to its destination, every app UDP socket a SOCKS5 UDP association;
// what comes back leaves as packets to the adapter. Everything runs on one event loop thread.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>

#include "stack.h"

namespace tessaril::forwarder {

class TcpFlow;
class UdpAssociation;

struct ForwarderConfig {
  asio::ip::tcp::endpoint proxy;
  Stack::Config stack;
  // A UDP association with no datagram either way for this long ends.
  std::chrono::milliseconds udpIdleTimeout = std::chrono::seconds(60);
  // A proxy that has not accepted a CONNECT by then gets the app's connection reset.
  std::chrono::milliseconds socksSetupTimeout = std::chrono::seconds(30);
};

class Forwarder {
 public:
  using Output = Stack::Output;

  // `toDevice` receives every packet for the adapter, during the call that produced it.
  Forwarder(asio::io_context& io, ForwarderConfig config, Output toDevice);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  // Resets every connection and ends every association.
  ~Forwarder();

  // One packet from the adapter.
  void receive(std::span<const std::uint8_t> packet);

  std::size_t tcpFlows() const { return flows.size(); }
  std::size_t udpAssociations() const { return associations.size(); }
  const Stack& stack() const { return lwip; }

 private:
  void accepted(tcp_pcb* connection);
  void datagram(const Endpoint& source, const Endpoint& destination,
                std::span<const std::uint8_t> payload);
  void armIdleCheck();
  void endIdleAssociations();

  asio::io_context& io;
  ForwarderConfig config;
  Stack lwip;
  std::unordered_map<TcpFlow*, std::shared_ptr<TcpFlow>> flows;
  // By the app's address and port.
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::shared_ptr<UdpAssociation>> associations;
  asio::steady_timer idleCheck;
  bool idleCheckArmed = false;
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
};

}  // namespace tessaril::forwarder
