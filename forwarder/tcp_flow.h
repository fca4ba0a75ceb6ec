#pragma once

// One TCP connection of an app, which lwIP ends, carried over one SOCKS5 CONNECT to the
// connection's original destination. Data flows both ways with back-pressure: lwIP's receive
// window opens only as the proxy takes the data, and the proxy is read only while lwIP's send
// buffer has room. A FIN is passed on either way once the data before it is through; a reset
// either way resets the other side; a proxy that refuses, fails or does not answer in time
// makes the app's connection a reset.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "socks5.h"
#include "stack.h"

namespace tessaril::forwarder {

class TcpFlow : public std::enable_shared_from_this<TcpFlow> {
 public:
  struct Context {
    asio::io_context& io;
    Stack& stack;
    asio::ip::tcp::endpoint proxy;
    std::chrono::milliseconds setupTimeout;
  };

  // Takes over `connection`; `ended` is called once, when the flow has let go of both sides.
  TcpFlow(const Context& context, tcp_pcb* connection, std::function<void(TcpFlow*)> ended);
  TcpFlow(const TcpFlow&) = delete;
  TcpFlow& operator=(const TcpFlow&) = delete;
  ~TcpFlow();

  void start();
  // Resets both sides at once (the forwarder is ending).
  void close();

 private:
  enum class Phase { opening, open, ended };

  static err_t received(void* arg, tcp_pcb* connection, pbuf* data, err_t error);
  static err_t sent(void* arg, tcp_pcb* connection, u16_t length);
  static void failed(void* arg, err_t error);

  void opened(const Result<Endpoint>& session);
  void writeToProxy();
  void writtenToProxy(const asio::error_code& error);
  void passAppFinish();
  void readFromProxy();
  void readDone(const asio::error_code& error, std::size_t size);
  void deliverToApp();
  void passProxyFinish();
  void finishIfDone();
  void resetApp();
  void resetProxy();
  void end();

  Context context;
  tcp_pcb* connection;
  std::function<void(TcpFlow*)> ended;
  Phase phase = Phase::opening;
  asio::ip::tcp::socket proxy;
  asio::steady_timer setupTimer;

  // App to proxy: what lwIP delivered and is not yet written, and the write in progress.
  std::vector<pbuf*> toProxy;
  std::vector<pbuf*> writing;
  std::vector<asio::const_buffer> writeBuffers;
  bool appFinished = false;
  bool proxyShut = false;

  // Proxy to app: the read buffer (grown while reads fill it) and the part lwIP has not taken.
  std::vector<std::uint8_t> fromProxy;
  std::size_t readSize;
  std::size_t pendingOffset = 0;
  std::size_t pendingSize = 0;
  bool reading = false;
  bool proxyFinished = false;
  bool appShut = false;
};

}  // namespace tessaril::forwarder
