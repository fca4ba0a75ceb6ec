#pragma once

// One client connection of the front: its SOCKS5 or HTTP request, then the tunnel through the
// server, both directions relayed until they end or stay idle for the time-out.

#include <asio/ip/tcp.hpp>

#include "relay_context.h"

namespace tessaril::proxy {

// Serves `client` until it ends; keeps itself alive meanwhile.
void serveClient(RelayContext& context, asio::ip::tcp::socket client);

}  // namespace tessaril::proxy
