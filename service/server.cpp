#include "server.h"

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <deque>
#include <future>
#include <utility>

#include "log.h"
#include "platform/listener.h"
#include "vpn.h"

namespace tessaril {

namespace {

using asio::ip::tcp;

// The longest request line is one byte less: the line feed must fit too.
constexpr std::size_t kReadBufferSize = 1'048'576;
// What a connection's read buffer starts with; it grows as a line needs it, up to the size above,
// and comes back to this once the long line is through, so an idle client costs little.
constexpr std::size_t kInitialReadBuffer = 4096;

// Clients served at once. The app needs one; beyond the limit new connections are closed at once,
// so no client can take the service's descriptors and memory.
constexpr std::size_t kMaxConnections = 64;

// After a failed accept (out of descriptors, say) the loop pauses this long and accepts again.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// A client whose unsent lines exceed this has stopped reading; it is dropped so that it holds up
// neither the broadcasts to the others nor the tunnel manager. Ordinary clients have a few
// hundred bytes outstanding at most.
constexpr std::size_t kMaxBacklogBytes = 1'048'576;

std::string endpointText(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

std::optional<std::string> refusalFor(const Result<platform::Peer>& caller) {
  if (!caller) {
    return "not permitted: the caller cannot be identified (" + caller.error().message() + ")";
  }
  if (!caller->interactive && !caller->admin) {
    return std::string("not permitted: the caller runs as a service, outside any user's session");
  }
  return std::nullopt;
}

void ClientManager::Add(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mu);
  clients.insert(client);
}

void ClientManager::Remove(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mu);
  clients.erase(client);
}

void ClientManager::Broadcast(const StateEvent& event) {
  auto line = std::make_shared<const std::string>(encodeEvent(event));
  std::lock_guard lock(mu);
  for (const auto& client : clients) client->send(line);
}

// The socket, the read buffer and the reader's fields are used on the server's I/O thread only;
// the outbound backlog is shared with the threads that call `send`.
class Connection : public Client, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket s, std::string remoteText)
      : socket(std::move(s)), remote(std::move(remoteText)) {
    asio::error_code ignored;
    localEnd = socket.local_endpoint(ignored);
    remoteEnd = socket.remote_endpoint(ignored);
  }

  void send(std::shared_ptr<const std::string> line) override {
    std::lock_guard lock(mu);
    if (!open) return;
    if (!backlog.empty() && backlogBytes + line->size() > kMaxBacklogBytes) {
      open = false;
      backlog.clear();
      backlogBytes = 0;
      asio::post(socket.get_executor(), [self = shared_from_this()] {
        logLine("[Server] Client stopped reading, dropping it: " + self->remote);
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

  // No more lines are taken. With `flushFirst` what is queued is still written before the socket
  // closes; otherwise it closes at once, also under a write that a stalled peer never takes.
  void finish(bool flushFirst) {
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

  void closeSocket() {
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  tcp::socket socket;
  const std::string remote;
  // Both ends as accepted, readable from any thread (the socket itself is the I/O thread's).
  tcp::endpoint localEnd;
  tcp::endpoint remoteEnd;
  LineBuffer lines{kInitialReadBuffer, kReadBufferSize};
  // I/O thread only: no line has been read yet; the reader has ended (later lines are dropped).
  bool firstLine = true;
  bool ended = false;

 private:
  // One message per write, the next only when the last has completed: lines never interleave.
  void writeNext() {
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

  std::mutex mu;
  std::deque<std::shared_ptr<const std::string>> backlog;
  std::size_t backlogBytes = 0;
  bool writing = false;
  bool open = true;
};

tcp::endpoint Server::defaultEndpoint() {
  return {asio::ip::address_v4::loopback(), 23581};
}

Server::Server(VpnManager& tunnel, ClientManager& registry, tcp::endpoint listenOn,
               std::shared_ptr<platform::PeerIdentity> peerIdentity)
    : vpn(tunnel),
      clients(registry),
      endpoint(std::move(listenOn)),
      identity(std::move(peerIdentity)) {}

Server::~Server() {
  Stop();
  joinAllTasks();
  if (ioThread.joinable()) {
    asio::post(io, [this] {
      for (const auto& connection : connections) {
        clients.Remove(connection);
        connection->finish(false);
      }
    });
    // The I/O thread ends once the closed connections' handlers have run.
    work.reset();
    ioThread.join();
  }
}

Result<void> Server::Start() {
  auto listenFailed = [&](const std::string& reason) {
    asio::error_code ignored;
    listener.close(ignored);
    return fail("listen " + endpointText(endpoint) + ": " + reason);
  };
  asio::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (ec) return listenFailed(ec.message());
  if (auto prepared = platform::prepareListener(listener); !prepared) {
    return listenFailed(prepared.error().message());
  }
  listener.bind(endpoint, ec);
  if (ec) return listenFailed(ec.message());
  listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenFailed(ec.message());
  boundEndpoint = listener.local_endpoint(ec);

  logLine("[Server] Listening on " + endpointText(boundEndpoint));
  acceptLoop();
  work.emplace(io.get_executor());
  ioThread = std::thread([this] {
    // A handler that throws is logged and the loop goes on: the I/O thread ends only with the
    // server.
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        logLine(std::string("[Server] Error on the I/O thread: ") + e.what());
      }
    }
  });
  return {};
}

void Server::Stop() {
  {
    std::lock_guard lock(tasksMu);
    stopping = true;
  }
  auto closeListener = [this] {
    asio::error_code ignored;
    listener.close(ignored);
    acceptPause.cancel();
  };
  if (!ioThread.joinable()) return closeListener();
  // The listener belongs to the I/O thread; wait so no client is accepted once Stop returns.
  std::packaged_task<void()> task(closeListener);
  auto done = task.get_future();
  asio::post(io, std::move(task));
  done.wait();
}

tcp::endpoint Server::localEndpoint() const {
  return boundEndpoint;
}

bool Server::runTask(std::function<void()> task, std::shared_ptr<Connection> concerned) {
  std::lock_guard lock(tasksMu);
  // The final join empties the list for good only if nothing is added after it.
  if (stopping) return false;
  // Reap the tasks that have ended, so a long-running service does not collect threads.
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->done) {
      it->thread.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto& slot = tasks.emplace_back();
  try {
    slot.thread = std::thread([this, task = std::move(task), concerned, &done = slot.done] {
      try {
        task();
      } catch (const std::exception& e) {
        logLine(std::string("[Server] Task failed: ") + e.what());
        if (concerned) asio::post(io, [this, concerned] { endClient(concerned, false); });
      }
      done = true;
    });
  } catch (...) {
    tasks.pop_back();
    throw;
  }
  return true;
}

void Server::joinAllTasks() {
  // Joined outside the lock: a task may itself start another one.
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(tasksMu);
      running.swap(tasks);
    }
    if (running.empty()) return;
    for (auto& task : running) task.thread.join();
  }
}

void Server::acceptLoop() {
  listener.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
    if (ec) {
      logLine("[Server] Accept error: " + ec.message());
      // Closed by Stop: the loop's normal end. Any other failure passes; the service must not
      // stay up and unreachable.
      if (ec == asio::error::operation_aborted || !listener.is_open()) return;
      acceptPause.expires_after(kAcceptRetryPause);
      acceptPause.async_wait([this](const asio::error_code& waited) {
        if (!waited && listener.is_open()) acceptLoop();
      });
      return;
    }
    try {
      admit(std::move(socket));
    } catch (const std::exception& e) {
      logLine(std::string("[Server] Accept error: ") + e.what());
    }
    acceptLoop();
  });
}

void Server::admit(tcp::socket socket) {
  asio::error_code ignored;
  if (connections.size() >= kMaxConnections) {
    if (!refusing) {
      logLine("[Server] " + std::to_string(kMaxConnections) +
              " clients connected, closing new connections");
      refusing = true;
    }
    socket.close(ignored);
    return;
  }
  refusing = false;
  // Replies are small and written one by one; waiting to coalesce them only adds latency.
  socket.set_option(tcp::no_delay(true), ignored);
  auto remote = endpointText(socket.remote_endpoint(ignored));
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(remote));
  logLine("[Server] Client connected: " + connection->remote);
  clients.Add(connection);
  connections.insert(connection);
  handleClient(connection);
}

void Server::handleClient(const std::shared_ptr<Connection>& connection) {
  readMore(connection);
}

void Server::readMore(const std::shared_ptr<Connection>& c) {
  auto space = c->lines.space();
  c->socket.async_read_some(asio::buffer(space.data(), space.size()),
                            [this, c](const asio::error_code& ec, std::size_t n) {
                              try {
                                onRead(c, ec, n);
                              } catch (const std::exception& e) {
                                logLine("[Server] Error serving " + c->remote + ": " + e.what());
                                endClient(c, false);
                              }
                            });
}

void Server::onRead(const std::shared_ptr<Connection>& c, const asio::error_code& ec,
                    std::size_t n) {
  if (ec) {
    // A last line without a line feed, sent before the client closed its side.
    bool endOfInput = ec == asio::error::eof;
    if (endOfInput && !c->lines.rest().empty()) handleLine(c, c->lines.rest());
    endClient(c, endOfInput);
    return;
  }
  if (!c->lines.take(n, [&](std::string_view line) { handleLine(c, line); })) {
    return endClient(c, false);
  }
  if (!c->ended) readMore(c);
}

void Server::handleLine(const std::shared_ptr<Connection>& connection, std::string_view line) {
  if (connection->ended) return;
  if (std::exchange(connection->firstLine, false) && isHttpRequestLine(line)) {
    // A web page: nothing it sent is carried out, and it gets no answer to read.
    logLine("[Server] HTTP request from " + connection->remote + ", closing the connection");
    return endClient(connection, false);
  }
  auto outcome = readRequestLine(line);
  if (outcome.refusal) {
    sendResponse(connection, *outcome.refusal);
  } else if (outcome.request) {
    handleRequest(connection, *outcome.request);
  }
}

void Server::handleRequest(const std::shared_ptr<Connection>& connection, const Request& request) {
  if (request.type == "ping") {
    sendResponse(connection, {.id = request.id, .success = true});
  } else if (request.type == "status") {
    auto state = vpn.State();
    auto duration = vpn.Duration();
    sendResponse(connection,
                 {.id = request.id, .success = true, .vpnState = state, .duration = duration});
  } else if (request.type == "connect") {
    logLine("[Server] Connect request: server_ip=" + clientText(request.serverIp) +
            " gateway=" + clientText(request.gateway));
    bool started = runTask(
        [this, connection, request] {
          auto caller = callerOf(connection);
          auto connected =
              caller ? vpn.Connect(request.config, request.serverIp, request.gateway, *caller)
                     : Result<void>(std::unexpected(caller.error()));
          if (!connected) {
            sendResponse(connection, {.id = request.id,
                                      .error = connected.error().message(),
                                      .vpnState = kDisconnected});
          } else {
            sendResponse(connection, {.id = request.id, .success = true, .vpnState = kConnected});
          }
        },
        connection);
    if (!started) {
      sendResponse(connection,
                   {.id = request.id, .error = kServiceStopping, .vpnState = kDisconnected});
    }
  } else if (request.type == "disconnect") {
    logLine("[Server] Disconnect request");
    auto answer = [this, connection, id = request.id](const Result<void>& done) {
      if (done) {
        return sendResponse(connection, {.id = id, .success = true, .vpnState = kDisconnected});
      }
      sendResponse(connection,
                   {.id = id, .error = done.error().message(), .vpnState = vpn.State()});
    };
    bool started = runTask(
        [this, connection, answer] {
          auto caller = callerOf(connection);
          answer(caller ? vpn.Disconnect(*caller) : Result<void>(std::unexpected(caller.error())));
        },
        connection);
    // The stop tears the tunnel down itself; answered at once, as while a tear-down runs.
    if (!started) answer({});
  } else {
    sendResponse(connection, {.id = request.id, .error = "unknown command: " + request.type});
  }
}

Result<TunnelUser> Server::callerOf(const std::shared_ptr<Connection>& connection) {
  auto caller = identity->identify(connection->localEnd, connection->remoteEnd);
  if (caller) {
    logLine(
        "[Server] Caller " + connection->remote + ": pid " + std::to_string(caller->pid) +
        ", user " + caller->user + ", session " + std::to_string(caller->session) +
        (caller->admin ? ", administrator" : "") +
        (caller->assumed ? " (the system names no process; taken as the service's own user)" : ""));
  }
  if (auto refusal = refusalFor(caller)) {
    logLine("[Server] Refused " + connection->remote + ": " + *refusal);
    return fail(*refusal);
  }
  return TunnelUser{caller->user, caller->admin};
}

void Server::endClient(const std::shared_ptr<Connection>& connection, bool flushFirst) {
  connection->ended = true;
  if (!connections.erase(connection)) return;
  clients.Remove(connection);
  connection->finish(flushFirst);
  logLine("[Server] Client disconnected: " + connection->remote);
}

void Server::sendResponse(const std::shared_ptr<Connection>& connection, const Response& response) {
  connection->send(std::make_shared<const std::string>(encodeResponse(response)));
}

}  // namespace tessaril
