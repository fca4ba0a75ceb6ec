/*
 * Hands the server's endpoints to a callback, which on both paths runs from the event loop and not
 * inside the call.
 */
#include "relay_context.h"

#include <memory>

namespace tessaril::proxy {

void RelayContext::resolveServer(std::function<void(const asio::error_code&, Endpoints)> done) {
  asio::error_code ec;
  const auto address = asio::ip::make_address(serverHost, ec);
  if (!ec) {
    asio::post(io, [done = std::move(done), endpoint = asio::ip::tcp::endpoint(
                                                address, serverPort)] { done({}, {endpoint}); });
    return;
  }
  // The handler's copy of the pointer keeps the resolver alive until the lookup ends; destroying
  // it earlier would cancel the lookup.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(io);
  resolver->async_resolve(
      serverHost, std::to_string(serverPort),
      [resolver, done = std::move(done)](const asio::error_code& error, const auto& results) {
        Endpoints endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        done(error, std::move(endpoints));
      });
}

}  // namespace tessaril::proxy
