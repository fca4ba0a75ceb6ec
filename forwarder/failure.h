#pragma once

// A failure that ends the forwarder: the exit code that names its kind and the message for
// standard error.

#include <expected>
#include <string>

#include "common/forwarder_exit.h"

namespace tessaril::forwarder {

struct Failure {
  ForwarderExit exit = ForwarderExit::deviceLost;
  std::string message;
};

template <class T = void>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> failWith(ForwarderExit exit, std::string message) {
  return std::unexpected(Failure{exit, std::move(message)});
}

}  // namespace tessaril::forwarder
