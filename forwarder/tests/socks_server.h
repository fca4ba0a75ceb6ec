#pragma once

// A SOCKS5 server on 127.0.0.1 for the forwarder's tests, on a thread of its own. A granted
// CONNECT or UDP ASSOCIATE is handed to the test, which then plays the far host on the server's
// end of it; the server can also refuse every request or never answer.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "socks5.h"

namespace tessaril::forwarder::testing {

class SocksServer {
 public:
  enum class Answer { grant, refuse, silent };

  struct Connect {
    socks5::Endpoint target;
    // The far host's end of the flow (blocking; the test may make it non-blocking).
    asio::ip::tcp::socket remote;
  };
  struct Association {
    asio::ip::tcp::socket control;
    // The relay the forwarder sends to; the test answers through it as the far hosts.
    asio::ip::udp::socket relay;
  };

  // `receiveBuffer`: the receive buffer of the server's end of each CONNECT (0: the system's).
  explicit SocksServer(Answer answer = Answer::grant, int receiveBuffer = 0);
  SocksServer(const SocksServer&) = delete;
  SocksServer& operator=(const SocksServer&) = delete;
  ~SocksServer();

  asio::ip::tcp::endpoint endpoint() const { return listening; }
  std::optional<Connect> takeConnect();
  std::optional<Association> takeAssociation();
  // Every request that reached the server, granted or not.
  int requests() const { return requestCount; }

 private:
  void serve();
  void handle(asio::ip::tcp::socket client);
  template <class Request>
  std::optional<Request> takeFirst(std::deque<Request>& queue);

  Answer answer;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::endpoint listening;
  std::atomic<bool> stopping = false;
  std::atomic<int> requestCount = 0;
  std::mutex lock;
  std::deque<Connect> connects;
  std::deque<Association> associations;
  // Connections left unanswered stay open until the server ends.
  std::list<asio::ip::tcp::socket> unanswered;
  std::thread thread;
};

}  // namespace tessaril::forwarder::testing
