#pragma once

// lwIP in the forwarder: its one network interface, which takes every IPv4 TCP and UDP packet
// the adapter hands over and gives back what lwIP sends; the listener that takes TCP connections
// to any address and port; UDP in and out; and lwIP's timers on the event loop. lwIP is one set
// of globals, so one Stack exists at a time, and only the loop's thread calls it.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "lwip/netif.h"
#include "socks5.h"

struct tcp_pcb;
struct raw_pcb;
struct udp_pcb;

namespace tessaril::forwarder {

using socks5::Endpoint;

class Stack {
 public:
  struct Config {
    std::uint32_t mtu = 1400;
    std::uint32_t tcpReceiveBuffer = 32768;
    std::uint32_t tcpSendBuffer = 32768;
  };
  // What the stack hands up. `accepted` takes over a connection lwIP has completed with an app
  // (its destination is the pcb's local address and port); `datagram` gets a UDP datagram an
  // app sent, its payload valid during the call.
  struct Handlers {
    std::function<void(tcp_pcb*)> accepted;
    std::function<void(const Endpoint& source, const Endpoint& destination,
                       std::span<const std::uint8_t> payload)>
        datagram;
  };
  using Output = std::function<void(std::span<const std::uint8_t>)>;

  Stack(asio::io_context& io, Config config, Output output, Handlers handlers);
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  // Resets every connection lwIP still holds (without sending anything) and frees what it holds.
  ~Stack();

  // One packet from the adapter. Anything but IPv4 TCP and UDP to a unicast address is dropped.
  void input(std::span<const std::uint8_t> packet);
  // A UDP datagram to an app, from `source` (the far host as the app knows it).
  void sendDatagram(const Endpoint& source, const Endpoint& destination,
                    std::span<const std::uint8_t> payload);
  // Schedules lwIP's next timer; called after every call into lwIP from outside the stack.
  void rearmTimers();

  // Packets dropped before lwIP (not IPv4, not TCP or UDP, not to a unicast address).
  std::uint64_t dropped() const { return droppedCount; }
  // What lwIP holds of connections, packets and datagrams (pool elements and packet bytes); 0
  // once nothing is left.
  static std::size_t lwipHoldings();

 private:
  static err_t initInterface(netif* interface);
  static err_t output(netif* interface, pbuf* packet, const ip4_addr_t* next);
  static err_t accept(void* arg, tcp_pcb* connection, err_t error);
  static u8_t receiveUdp(void* arg, raw_pcb* pcb, pbuf* packet, const ip_addr_t* source);
  void timersDue();

  asio::io_context& io;
  Config config;
  Output out;
  Handlers handlers;
  bool sending = true;
  netif interface {};
  tcp_pcb* listener = nullptr;
  raw_pcb* udpIn = nullptr;
  udp_pcb* udpOut = nullptr;
  asio::steady_timer timer;
  bool timerArmed = false;
  asio::steady_timer::time_point timerDue;
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
  // A packet lwIP wrote in pieces, and the payload of a datagram from an app, made whole.
  std::vector<std::uint8_t> outgoing;
  std::vector<std::uint8_t> datagramPayload;
  std::uint64_t droppedCount = 0;
};

}  // namespace tessaril::forwarder
