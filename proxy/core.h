#pragma once

// The proxy core: the front's listener on 127.0.0.1:"mixed-port" and the connections it accepts,
// all on one event loop.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <expected>

#include "ciphers.h"
#include "config.h"
#include "relay_context.h"

namespace tessaril::proxy {

class ProxyCore {
 public:
  ProxyCore(asio::io_context& io, const ProxyConfig& config, const CipherSpec& spec);

  // Opens the listener; `portInUse` when another program holds the port.
  std::expected<void, CoreFailure> listen();
  unsigned short port() const;

 private:
  void accept();

  RelayContext context;
  int mixedPort;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer retry;
};

}  // namespace tessaril::proxy
