#include "connection.h"

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <utility>

#include "log.h"

namespace tessaril {

namespace {

using asio::ip::tcp;

// The longest request line is one byte less: the line feed must fit too.
constexpr std::size_t kReadBufferSize = 1'048'576;
// What a connection's read buffer starts with; it grows as a line needs it, up to the size above,
// and comes back to this once the long line is through, so an idle client costs little.
constexpr std::size_t kInitialReadBuffer = 4096;

// A client whose unsent lines exceed this has stopped reading; it is dropped so that it holds up
// neither the broadcasts to the others nor the tunnel manager. Ordinary clients have a few
// hundred bytes outstanding at most.
constexpr std::size_t kMaxBacklogBytes = 1'048'576;

}  // namespace

Connection::Connection(tcp::socket s, std::string remoteText, PeerLog& peerLog)
    : socket(std::move(s)),
      remote(std::move(remoteText)),
      lines(kInitialReadBuffer, kReadBufferSize),
      log(peerLog) {
  asio::error_code ignored;
  localEnd = socket.local_endpoint(ignored);
  remoteEnd = socket.remote_endpoint(ignored);
}

void Connection::send(std::shared_ptr<const std::string> line) {
  std::lock_guard lock(mu);
  if (!open) return;
  if (!backlog.empty() && backlogBytes + line->size() > kMaxBacklogBytes) {
    open = false;
    backlog.clear();
    backlogBytes = 0;
    asio::post(socket.get_executor(), [self = shared_from_this()] {
      self->note("[Server] Client stopped reading, dropping it: " + self->remote);
      self->closeSocket();
    });
    return;
  }
  backlogBytes += line->size();
  backlog.push_back(std::move(line));
  if (!writing) {
    writing = true;
    asio::post(socket.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  }
}

void Connection::sendResponse(const Response& response) {
  send(std::make_shared<const std::string>(encodeResponse(response)));
}

void Connection::finish(bool flushFirst) {
  bool closeNow;
  {
    std::lock_guard lock(mu);
    open = false;
    if (!flushFirst) {
      backlog.clear();
      backlogBytes = 0;
    }
    closeNow = !flushFirst || !writing;
  }
  if (closeNow) closeSocket();
}

void Connection::closeSocket() {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void Connection::writeNext() {
  std::shared_ptr<const std::string> line;
  {
    std::lock_guard lock(mu);
    if (backlog.empty()) {
      writing = false;
      if (!open) closeSocket();
      return;
    }
    line = std::move(backlog.front());
    backlog.pop_front();
    backlogBytes -= line->size();
  }
  asio::async_write(socket, asio::buffer(*line),
                    [self = shared_from_this(), line](const asio::error_code& ec, std::size_t) {
                      if (ec) {
                        // The peer is gone; its reader ends on the same error.
                        std::lock_guard lock(self->mu);
                        self->writing = false;
                        self->open = false;
                        self->backlog.clear();
                        self->backlogBytes = 0;
                        self->closeSocket();
                        return;
                      }
                      self->writeNext();
                    });
}

std::optional<platform::Peer> Connection::caller() const {
  std::lock_guard lock(callerMu);
  return identified;
}

void Connection::setCaller(const platform::Peer& peer) {
  std::lock_guard lock(callerMu);
  identified = peer;
}

std::string Connection::peerName() const {
  auto known = caller();
  return known ? "user " + known->user : "callers not identified";
}

void Connection::note(std::string_view message, std::source_location where) {
  log.line(peerName(), message, where);
}

}  // namespace tessaril
