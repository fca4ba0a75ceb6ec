/*
 * Turns on SO_REUSEADDR for the control server's acceptor, returning any refusal as error text.
 */
#include "platform/listener.h"

namespace tessaril::platform {

Result<void> prepareListener(asio::ip::tcp::acceptor& acceptor) {
  asio::error_code ec;
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace tessaril::platform
