#include "server.h"

#include <asio/post.hpp>
#include <future>
#include <utility>

#include "common/control_protocol.h"
#include "log.h"
#include "platform/listener.h"

namespace tessaril {

namespace {

using asio::ip::tcp;

// Clients served at once. The app needs one; beyond the limit new connections are closed at once,
// so no client can take the service's descriptors and memory.
constexpr std::size_t kMaxConnections = 64;
// Connections of one user (of callers not identified, together) within that limit, so that one
// user's idle connections never take the last ones from another.
constexpr std::size_t kMaxConnectionsPerPeer = 8;
// Request tasks of one connection that run at once.
constexpr int kMaxTasksPerConnection = 2;

// After a failed accept (out of descriptors, say) the loop pauses this long and accepts again.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

std::string endpointText(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

tcp::endpoint Server::defaultEndpoint() {
  return {asio::ip::address_v4::loopback(), kControlPort};
}

Server::Server(VpnManager& tunnel, ClientManager& registry, tcp::endpoint listenOn,
               std::shared_ptr<platform::PeerIdentity> peerIdentity)
    : clients(registry),
      endpoint(std::move(listenOn)),
      requests(tunnel, std::move(peerIdentity),
               [this](RequestHandler::Task task, std::shared_ptr<Connection> concerned) {
                 return runTask(std::move(task), std::move(concerned));
               }) {}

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

RequestHandler::TaskStart Server::runTask(RequestHandler::Task task,
                                          std::shared_ptr<Connection> concerned) {
  using Start = RequestHandler::TaskStart;
  std::lock_guard lock(tasksMu);
  // The final join empties the list for good only if nothing is added after it.
  if (stopping) return Start::stopping;
  if (concerned && concerned->runningTasks >= kMaxTasksPerConnection) return Start::busy;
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
      std::optional<Response> reply;
      try {
        reply = task();
      } catch (const std::exception& e) {
        logLine(std::string("[Server] Task failed: ") + e.what());
        if (concerned) asio::post(io, [this, concerned] { endClient(concerned, false); });
      }
      if (concerned) {
        {
          std::lock_guard counted(tasksMu);
          --concerned->runningTasks;
        }
        if (reply) concerned->sendResponse(*reply);
      }
      done = true;
    });
  } catch (...) {
    tasks.pop_back();
    throw;
  }
  if (concerned) ++concerned->runningTasks;
  return Start::started;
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
  auto remote = endpointText(socket.remote_endpoint(ignored));
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(remote), peerLog);
  // Known before anything is read, so the connection counts for its user; one the system cannot
  // name now is asked about again at its first request that needs it.
  (void)requests.identify(connection);
  connection->countedFor = connection->peerName();
  auto& ofPeer = connectionsOf[connection->countedFor];
  if (ofPeer >= kMaxConnectionsPerPeer) {
    connection->note("[Server] " + connection->countedFor + " has " +
                     std::to_string(kMaxConnectionsPerPeer) +
                     " clients connected, closing the connection from " + connection->remote);
    connection->closeSocket();
    return;
  }
  ++ofPeer;
  // Replies are small and written one by one; waiting to coalesce them only adds latency.
  connection->socket.set_option(tcp::no_delay(true), ignored);
  connection->note("[Server] Client connected: " + connection->remote);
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
                                c->note("[Server] Error serving " + c->remote + ": " + e.what());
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
  if (connection->firstLine && isHttpRequestLine(line)) {
    // A web page: nothing it sent is carried out, and it gets no answer to read.
    connection->note("[Server] HTTP request from " + connection->remote +
                     ", closing the connection");
    return endClient(connection, false);
  }
  auto outcome = readRequestLine(line);
  // A blank line is nothing; the next one is judged as the first.
  if (!outcome.request && !outcome.refusal) return;
  const bool first = std::exchange(connection->firstLine, false);
  if (outcome.refusal) {
    connection->sendResponse(*outcome.refusal);
  } else {
    requests.handleRequest(connection, *outcome.request);
  }
  if (first && !outcome.objectRequest) {
    // The app opens every connection with a JSON object. Anything else is another protocol (a
    // TLS greeting, a browser's bytes after DNS rebinding) whose later lines an attacker may
    // choose: it gets its answer and nothing more is read.
    connection->note("[Server] First line from " + connection->remote +
                     " is not a request, closing the connection");
    endClient(connection, true);
  }
}

void Server::endClient(const std::shared_ptr<Connection>& connection, bool flushFirst) {
  connection->ended = true;
  if (!connections.erase(connection)) return;
  if (auto counted = connectionsOf.find(connection->countedFor);
      counted != connectionsOf.end() && --counted->second == 0) {
    connectionsOf.erase(counted);
  }
  clients.Remove(connection);
  connection->finish(flushFirst);
  connection->note("[Server] Client disconnected: " + connection->remote);
}

}  // namespace tessaril
