#pragma once

// What every relayed connection of the core shares: the event loop, the cipher and master key,
// the server, and the idle time-out.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ciphers.h"

namespace tessaril::proxy {

struct RelayContext {
  asio::io_context& io;
  const CipherSpec& spec;
  std::vector<std::uint8_t> masterKey;
  std::string serverHost;
  std::uint16_t serverPort = 0;
  std::chrono::seconds idleTimeout{30};

  using Endpoints = std::vector<asio::ip::tcp::endpoint>;
  // The server's addresses: at once for an address, else through the system's resolver (a name
  // is looked up for every connection, so a change of its address is followed).
  void resolveServer(std::function<void(const asio::error_code&, Endpoints)> done);
};

}  // namespace tessaril::proxy
