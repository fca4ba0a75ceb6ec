/*
 * Binds the local listener and hands each accepted connection to the relay, with one context of
 * cipher, key, server and timeout for them all. No client is served until listen has succeeded;
 * from then on the core keeps either an accept or a retry wait pending. The callbacks hold a bare
 * this, so the core must live as long as the event loop serves it.
 */
#include "core.h"

#include "key_derivation.h"
#include "platform/listener.h"
#include "tcp_relay.h"

namespace tessaril::proxy {

ProxyCore::ProxyCore(asio::io_context& io, const ProxyConfig& config, const CipherSpec& spec)
    : context{io,
              spec,
              passwordKey(config.password, spec.keySize),
              config.server,
              static_cast<std::uint16_t>(config.port),
              std::chrono::seconds(config.timeoutSeconds)},
      mixedPort(config.mixedPort),
      acceptor(io),
      retry(io) {}

std::expected<void, CoreFailure> ProxyCore::listen() {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                         static_cast<unsigned short>(mixedPort));
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    if (auto prepared = tessaril::platform::prepareListener(acceptor); !prepared) {
      return std::unexpected(CoreFailure{CoreExit::listenFailed, prepared.error().message()});
    }
    acceptor.bind(endpoint, ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Windows answers access denied when another socket holds the port exclusively, so that counts
    // as taken as well.
    const bool taken = ec == asio::error::address_in_use || ec == asio::error::access_denied;
    return std::unexpected(
        CoreFailure{taken ? CoreExit::portInUse : CoreExit::listenFailed, ec.message()});
  }
  accept();
  return {};
}

// Asks the socket rather than mixedPort; gives 0 while nothing is bound.
unsigned short ProxyCore::port() const {
  asio::error_code ec;
  return acceptor.local_endpoint(ec).port();
}

void ProxyCore::accept() {
  acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket client) {
    // Comes when the acceptor is closed, also by its destructor, so no member may be touched from
    // here.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      serveClient(context, std::move(client));
      return accept();
    }
    // No descriptors left, or a connection reset before it was taken: the next try waits a
    // moment rather than spinning.
    retry.expires_after(std::chrono::milliseconds(100));
    retry.async_wait([this](const asio::error_code& error) {
      if (!error) accept();
    });
  });
}

}  // namespace tessaril::proxy
