#include "tcp_flow.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <string>

#include "log.h"
#include "lwip/tcp.h"

namespace tessaril::forwarder {

namespace {

// Reads from the proxy start small, so that the many quiet flows keep small buffers; they double
// while they come back full, up to what a read may usefully bring, and halve again while they
// bring little.
constexpr std::size_t kFirstRead = 2048;
constexpr std::size_t kLargestRead = 64 * 1024;

std::string describe(const Endpoint& target) {
  return target.address.to_string() + ":" + std::to_string(target.port);
}

}  // namespace

TcpFlow::TcpFlow(const Context& settings, tcp_pcb* pcb, std::function<void(TcpFlow*)> done)
    : context(settings),
      connection(pcb),
      ended(std::move(done)),
      proxy(settings.io),
      setupTimer(settings.io),
      readSize(kFirstRead) {}

TcpFlow::~TcpFlow() {
  for (pbuf* data : toProxy) pbuf_free(data);
  for (pbuf* data : writing) pbuf_free(data);
}

void TcpFlow::start() {
  tcp_arg(connection, this);
  tcp_recv(connection, &TcpFlow::received);
  tcp_sent(connection, &TcpFlow::sent);
  tcp_err(connection, &TcpFlow::failed);
  // What the app writes reaches the proxy at once; interactive flows must not wait for ACKs.
  tcp_nagle_disable(connection);

  const Endpoint target{asio::ip::address_v4(lwip_ntohl(ip_2_ip4(&connection->local_ip)->addr)),
                        connection->local_port};
  if (context.setupTimeout.count() > 0) {
    setupTimer.expires_after(context.setupTimeout);
    setupTimer.async_wait([self = shared_from_this()](const asio::error_code& error) {
      // Closing the socket fails the exchange in progress, which resets the app.
      if (!error && self->phase == Phase::opening) self->proxy.close();
    });
  }
  asio::co_spawn(
      context.io, socks5::openSession(proxy, context.proxy, socks5::Command::connect, target),
      [self = shared_from_this(), target](std::exception_ptr thrown, Result<Endpoint> session) {
        if (thrown) session = fail("the SOCKS exchange failed");
        if (!session)
          log(LogLevel::info, "TCP " + describe(target) + ": " + session.error().message());
        self->opened(session);
      });
}

void TcpFlow::close() {
  resetApp();
  resetProxy();
  end();
}

err_t TcpFlow::received(void* arg, tcp_pcb*, pbuf* data, err_t) {
  const auto self = static_cast<TcpFlow*>(arg)->shared_from_this();
  if (data == nullptr) {
    self->appFinished = true;
    self->passAppFinish();
    self->finishIfDone();
  } else {
    self->toProxy.push_back(data);
    self->writeToProxy();
  }
  return ERR_OK;
}

err_t TcpFlow::sent(void* arg, tcp_pcb*, u16_t) {
  const auto self = static_cast<TcpFlow*>(arg)->shared_from_this();
  self->deliverToApp();
  if (self->pendingSize == 0) {
    self->passProxyFinish();
    self->readFromProxy();
  }
  return ERR_OK;
}

void TcpFlow::failed(void* arg, err_t) {
  // lwIP has freed the connection already.
  const auto self = static_cast<TcpFlow*>(arg)->shared_from_this();
  self->connection = nullptr;
  self->resetProxy();
  self->end();
}

void TcpFlow::opened(const Result<Endpoint>& session) {
  if (phase != Phase::opening) return;
  setupTimer.cancel();
  if (!session) {
    resetApp();
    end();
    return;
  }
  phase = Phase::open;
  writeToProxy();
  passAppFinish();
  readFromProxy();
}

void TcpFlow::writeToProxy() {
  if (phase != Phase::open || !writing.empty() || toProxy.empty()) return;
  writing.swap(toProxy);
  writeBuffers.clear();
  for (const pbuf* data : writing) {
    for (const pbuf* part = data; part != nullptr; part = part->next) {
      writeBuffers.emplace_back(part->payload, part->len);
    }
  }
  asio::async_write(proxy, writeBuffers,
                    [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                      self->writtenToProxy(error);
                    });
}

void TcpFlow::writtenToProxy(const asio::error_code& error) {
  // The buffers belong to the write until it completes, even after the socket closed.
  std::size_t written = 0;
  for (pbuf* data : writing) {
    written += data->tot_len;
    pbuf_free(data);
  }
  writing.clear();
  if (phase != Phase::open) return;
  if (error) {
    resetApp();
    end();
    return;
  }
  if (connection != nullptr) {
    // Only now may the app send as much again.
    while (written > 0) {
      const auto step = static_cast<u16_t>(std::min<std::size_t>(written, 0xFFFF));
      tcp_recved(connection, step);
      written -= step;
    }
  }
  writeToProxy();
  passAppFinish();
  context.stack.rearmTimers();
}

void TcpFlow::passAppFinish() {
  if (!appFinished || proxyShut || phase != Phase::open || !writing.empty() || !toProxy.empty()) {
    return;
  }
  proxyShut = true;
  asio::error_code ignored;
  proxy.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  finishIfDone();
}

void TcpFlow::readFromProxy() {
  if (phase != Phase::open || reading || proxyFinished || pendingSize != 0 ||
      connection == nullptr) {
    return;
  }
  // Read no more than lwIP can take now; the rest waits in the proxy's socket, so a slow app
  // slows the proxy. `sent` resumes reading as the app acknowledges.
  const std::size_t room = std::min<std::size_t>(tcp_sndbuf(connection), readSize);
  if (room == 0) return;
  if (fromProxy.size() > 2 * readSize) {
    // A flow that has gone quiet gives back the buffer of its busy time.
    std::vector<std::uint8_t>(readSize).swap(fromProxy);
  }
  if (fromProxy.size() < room) fromProxy.resize(room);
  reading = true;
  proxy.async_read_some(
      asio::buffer(fromProxy.data(), room),
      [self = shared_from_this(), room](const asio::error_code& error, std::size_t size) {
        if (!error && size == room) {
          self->readSize = std::min(self->readSize * 2, kLargestRead);
        } else if (!error && size < room / 4) {
          self->readSize = std::max(self->readSize / 2, kFirstRead);
        }
        self->readDone(error, size);
      });
}

void TcpFlow::readDone(const asio::error_code& error, std::size_t size) {
  reading = false;
  if (phase != Phase::open) return;
  if (error == asio::error::eof) {
    proxyFinished = true;
    passProxyFinish();
  } else if (error) {
    resetApp();
    end();
    return;
  } else {
    pendingOffset = 0;
    pendingSize = size;
    deliverToApp();
    readFromProxy();
  }
  context.stack.rearmTimers();
}

void TcpFlow::deliverToApp() {
  if (connection == nullptr || pendingSize == 0) return;
  while (pendingSize > 0) {
    const auto length =
        static_cast<u16_t>(std::min<std::size_t>({pendingSize, tcp_sndbuf(connection), 0xFFFF}));
    if (length == 0) break;
    const err_t result =
        tcp_write(connection, fromProxy.data() + pendingOffset, length, TCP_WRITE_FLAG_COPY);
    // Out of queue entries or memory: `sent` tries again once the app acknowledges.
    if (result == ERR_MEM) break;
    if (result != ERR_OK) {
      resetApp();
      resetProxy();
      end();
      return;
    }
    pendingOffset += length;
    pendingSize -= length;
  }
  tcp_output(connection);
}

void TcpFlow::passProxyFinish() {
  if (!proxyFinished || appShut || pendingSize != 0 || connection == nullptr) return;
  appShut = true;
  if (tcp_shutdown(connection, 0, 1) != ERR_OK) {
    resetApp();
    end();
    return;
  }
  tcp_output(connection);
  finishIfDone();
}

void TcpFlow::finishIfDone() {
  if (appFinished && appShut && connection != nullptr) {
    // Both FINs have passed: lwIP completes the close with the app on its own and may free the
    // connection any time after (a TIME_WAIT connection silently), so the flow lets go of it now,
    // whatever the proxy still has to be written.
    tcp_arg(connection, nullptr);
    tcp_recv(connection, nullptr);
    tcp_sent(connection, nullptr);
    tcp_err(connection, nullptr);
    if (tcp_close(connection) != ERR_OK) tcp_abort(connection);
    connection = nullptr;
  }
  if (appShut && proxyShut) end();
}

void TcpFlow::resetApp() {
  if (connection == nullptr) return;
  tcp_arg(connection, nullptr);
  tcp_err(connection, nullptr);
  tcp_abort(connection);
  connection = nullptr;
}

void TcpFlow::resetProxy() {
  if (!proxy.is_open()) return;
  // A zero linger makes the close a reset.
  asio::error_code ignored;
  proxy.set_option(asio::socket_base::linger(true, 0), ignored);
  proxy.close(ignored);
}

void TcpFlow::end() {
  if (phase == Phase::ended) return;
  phase = Phase::ended;
  setupTimer.cancel();
  resetApp();
  asio::error_code ignored;
  proxy.close(ignored);
  for (pbuf* data : toProxy) pbuf_free(data);
  toProxy.clear();
  context.stack.rearmTimers();
  ended(this);
}

}  // namespace tessaril::forwarder
