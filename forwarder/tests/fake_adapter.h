#pragma once

// The adapter side of the forwarder in its tests: a fake device that hands the forwarder the
// packets the apps' network stack would write, reads back every packet the forwarder writes
// (each must be well-formed with valid checksums), and the apps' TCP ends and UDP sockets.

#include <asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forwarder.h"
#include "packets.h"

namespace tessaril::forwarder::testing {

class FakeAdapter;

// An app's end of one TCP connection through the adapter, as a network stack would keep it.
class TcpApp {
 public:
  TcpApp(FakeAdapter& adapter, socks5::Endpoint app, socks5::Endpoint remote);

  void connect();
  // Queues data; it leaves as the forwarder's window allows.
  void send(std::string_view data);
  // A FIN once the queued data has left.
  void finish();
  void reset();
  // Whether the app acknowledges what it receives (a reader that stalls stops acknowledging).
  void acknowledge(bool on);

  bool established() const { return synAcked; }
  const std::string& received() const { return data; }
  bool finReceived() const { return finSeen; }
  bool resetReceived() const { return resetSeen; }
  // Bytes of ours the forwarder has acknowledged, and the window it last advertised.
  std::size_t acknowledged() const { return sndUna - iss - 1; }
  std::uint16_t window() const { return peerWindow; }
  // Everything queued has left, the FIN too once asked for.
  bool allSent() const { return pending.empty() && (!finQueued || finSent); }

  void handle(const packets::Packet& packet);
  socks5::Endpoint appEnd() const { return app; }
  socks5::Endpoint farEnd() const { return remote; }

 private:
  void segment(std::uint8_t flags, std::string_view payload = {});
  void flush();

  static constexpr std::uint32_t iss = 1000;
  static constexpr std::size_t mss = 1360;
  FakeAdapter& adapter;
  socks5::Endpoint app;
  socks5::Endpoint remote;
  std::uint32_t sndNxt = iss;
  std::uint32_t sndUna = iss;
  std::uint32_t rcvNxt = 0;
  std::uint16_t peerWindow = 0;
  bool synAcked = false;
  bool acking = true;
  bool finQueued = false;
  bool finSent = false;
  bool finSeen = false;
  bool resetSeen = false;
  std::string pending;
  std::string data;
};

class FakeAdapter {
 public:
  explicit FakeAdapter(ForwarderConfig config);
  ~FakeAdapter();

  // Puts `packet` before the forwarder at the next pump (never from inside the forwarder).
  void inject(std::vector<std::uint8_t> packet) { toForwarder.push_back(std::move(packet)); }
  void attach(TcpApp& app) { apps.push_back(&app); }
  // Runs the forwarder's loop and delivers packets until `done` holds or `limit` passes.
  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Runs the loop for `time`.
  void pumpFor(std::chrono::milliseconds time);
  // Ends the forwarder and lets the loop run what is left; then lwIP must hold nothing.
  void endForwarder();

  Forwarder& forwarder() { return *fwd; }
  // Every packet the forwarder wrote, in order; whether each was well-formed with valid checksums.
  const std::vector<packets::Packet>& written() const { return out; }
  bool allWellFormed() const { return wellFormed; }
  std::vector<packets::Packet> udpTo(const socks5::Endpoint& app) const;

 private:
  void fromForwarder(std::span<const std::uint8_t> bytes);
  void deliver();

  asio::io_context io;
  std::unique_ptr<Forwarder> fwd;
  std::deque<std::vector<std::uint8_t>> toForwarder;
  std::vector<TcpApp*> apps;
  std::vector<packets::Packet> out;
  bool wellFormed = true;
};

}  // namespace tessaril::forwarder::testing
