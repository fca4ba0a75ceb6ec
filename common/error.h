#pragma once

// Failures as values: the error with its step prefix and wrapped cause, and `Result`.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessaril {

// A failure as a value. The message starts with a short prefix naming the failed step, then ": "
// and the cause's message ("start tun2socks: file not found"); the wrapped cause stays available.
class Error {
 public:
  explicit Error(std::string message) : text(std::move(message)) {}

  const std::string& message() const { return text; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return wrapped.get(); }

  // "prefix: <cause's message>", keeping the cause.
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.text);
    e.wrapped = std::make_shared<const Error>(std::move(cause));
    return e;
  }

 private:
  std::string text;
  std::shared_ptr<const Error> wrapped;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline std::unexpected<Error> fail(std::string_view prefix, Error cause) {
  return std::unexpected(Error::wrap(prefix, std::move(cause)));
}

}  // namespace tessaril
