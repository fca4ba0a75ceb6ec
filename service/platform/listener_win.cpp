#include "platform/listener.h"

namespace tessaril::platform {

Result<void> prepareListener(asio::ip::tcp::acceptor& acceptor) {
  // Without it another program could bind the same port over ours and read the app's requests.
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  asio::error_code ec;
  acceptor.set_option(ExclusiveAddressUse(true), ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace tessaril::platform
