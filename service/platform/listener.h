#pragma once

// The control server's listener options, which differ between the platforms.

#include <asio/ip/tcp.hpp>

#include "common/error.h"

namespace tessaril::platform {

// Socket options for the control server's listener, set after `open` and before `bind`. POSIX
// wants the address reusable so a restart is not refused while old connections linger in
// TIME_WAIT; Windows must instead keep another program from binding the same port.
Result<void> prepareListener(asio::ip::tcp::acceptor& acceptor);

}  // namespace tessaril::platform
