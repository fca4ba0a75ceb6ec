#pragma once

// One accepted control connection: its socket, the lines read from it and the lines queued to it.

#include <asio/ip/tcp.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clients.h"
#include "log.h"
#include "platform/peer_identity.h"
#include "protocol.h"

namespace tessaril {

// The socket, the read buffer and the reader's fields are used on the server's I/O thread only;
// the outbound backlog is shared with the threads that call `send`.
class Connection : public Client, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket s, std::string remoteText, PeerLog& peerLog);

  // Queues the line; a client whose backlog has grown too long has stopped reading and is
  // dropped instead.
  void send(std::shared_ptr<const std::string> line) override;
  // Answers a request. Callable from any thread; never blocks.
  void sendResponse(const Response& response);

  // No more lines are taken. With `flushFirst` what is queued is still written before the socket
  // closes; otherwise it closes at once, also under a write that a stalled peer never takes.
  void finish(bool flushFirst);
  void closeSocket();

  // Who is at the far end, once identified. A TCP connection's peer does not change, so the
  // system's tables are asked once per connection, not per request. Any thread.
  std::optional<platform::Peer> caller() const;
  void setCaller(const platform::Peer& peer);
  // Who the connection's log lines and connections are counted for: its user once identified.
  std::string peerName() const;
  // A log line about this connection, within its peer's share of the log.
  void note(std::string_view message, std::source_location where = std::source_location::current());

  asio::ip::tcp::socket socket;
  const std::string remote;
  // Both ends as accepted, readable from any thread (the socket itself is the I/O thread's).
  asio::ip::tcp::endpoint localEnd;
  asio::ip::tcp::endpoint remoteEnd;
  LineBuffer lines;
  // I/O thread only: no line has been read yet; the reader has ended (later lines are dropped).
  bool firstLine = true;
  bool ended = false;
  // I/O thread only: the peer this connection was counted for when it was admitted.
  std::string countedFor;
  // Its request tasks that run now; guarded by the server's task lock.
  int runningTasks = 0;

 private:
  // One message per write, the next only when the last has completed: lines never interleave.
  void writeNext();

  PeerLog& log;
  mutable std::mutex callerMu;
  std::optional<platform::Peer> identified;

  std::mutex mu;
  std::deque<std::shared_ptr<const std::string>> backlog;
  std::size_t backlogBytes = 0;
  bool writing = false;
  bool open = true;
};

}  // namespace tessaril
