#pragma once

// A control client for tests that reads reply lines with a time-out.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessaril::test {

using namespace std::chrono_literals;

// A control client for tests: writes raw bytes and reads reply lines, every read bounded by a
// time-out so a broken server fails the test instead of hanging it (generous: sanitizer builds on
// a busy machine are slow).
class LineClient {
 public:
  explicit LineClient(const asio::ip::tcp::endpoint& endpoint) { socket.connect(endpoint); }

  unsigned short localPort() const { return socket.local_endpoint().port(); }

  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  void send(std::string_view bytes, asio::error_code& ec) {
    asio::write(socket, asio::buffer(bytes), ec);
  }

  // The next line without its line feed; nothing at end of input, on an error or a time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 30s) {
    bool done = false;
    asio::error_code error;
    std::size_t length = 0;
    asio::async_read_until(socket, asio::dynamic_buffer(pending), '\n',
                           [&](const asio::error_code& ec, std::size_t n) {
                             done = true;
                             error = ec;
                             length = n;
                           });
    if (!runUntil(done, timeout) || error) return std::nullopt;
    std::string line = pending.substr(0, length - 1);
    pending.erase(0, length);
    return line;
  }

  // Whether the server closed the connection within the time-out; lines still arriving are
  // counted in `linesBeforeEnd`.
  bool waitForEnd(std::chrono::milliseconds timeout = 30s, std::size_t* linesBeforeEnd = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t lines = 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      bool done = false;
      asio::error_code error;
      asio::async_read_until(socket, asio::dynamic_buffer(pending), '\n',
                             [&](const asio::error_code& ec, std::size_t n) {
                               done = true;
                               error = ec;
                               if (!ec) pending.erase(0, n);
                             });
      if (!runUntil(done, left)) {
        if (linesBeforeEnd) *linesBeforeEnd = lines;
        return false;
      }
      if (error) {
        if (linesBeforeEnd) *linesBeforeEnd = lines;
        return true;
      }
      ++lines;
    }
  }

  void shutdownSend() { socket.shutdown(asio::ip::tcp::socket::shutdown_send); }

  // Closes with a reset instead of an orderly end.
  void reset() {
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
  }

 private:
  bool runUntil(bool& done, std::chrono::milliseconds timeout) {
    io.restart();
    io.run_for(timeout);
    if (done) return true;
    socket.cancel();
    io.restart();
    io.run();
    return false;
  }

  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  std::string pending;
};

}  // namespace tessaril::test
