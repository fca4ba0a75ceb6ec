#pragma once

// The control benchmark's baseline: a bare Asio line-echo server.

#include <array>
#include <asio.hpp>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace tessaril::bench {

// The transport baseline: a bare Asio server on one I/O thread that echoes every line it reads
// and can push one line to all its connections. No JSON, no registry, no limits.
class EchoServer {
 public:
  EchoServer() {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen(asio::socket_base::max_listen_connections);
    accept();
    thread = std::thread([this] { io.run(); });
  }
  ~EchoServer() {
    asio::post(io, [this] {
      acceptor.close();
      for (auto& session : sessions) session->socket.close();
    });
    work.reset();
    thread.join();
  }

  asio::ip::tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }

  // Writes `line` to every connection, each with one write.
  void broadcast(std::string line) {
    auto shared = std::make_shared<const std::string>(std::move(line));
    asio::post(io, [this, shared] {
      for (auto& session : sessions) {
        asio::async_write(session->socket, asio::buffer(*shared),
                          [shared](const asio::error_code&, std::size_t) {});
      }
    });
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    // One line read, the same line written back with one write, then the next line: the
    // transport cost of a line protocol without any work per line.
    void read() {
      asio::async_read_until(
          socket, asio::dynamic_buffer(input), '\n',
          [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            if (ec) return;
            self->output.assign(self->input, 0, n);
            self->input.erase(0, n);
            asio::async_write(self->socket, asio::buffer(self->output),
                              [self](const asio::error_code& error, std::size_t) {
                                if (!error) self->read();
                              });
          });
    }
    asio::ip::tcp::socket socket;
    std::string input, output;
  };

  void accept() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      socket.set_option(asio::ip::tcp::no_delay(true));
      auto session = std::make_shared<Session>(std::move(socket));
      sessions.push_back(session);
      session->read();
      accept();
    });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ip::tcp::acceptor acceptor{io};
  std::list<std::shared_ptr<Session>> sessions;
  std::thread thread;
};

}  // namespace tessaril::bench
