#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "error.h"
#include "platform/peer_identity.h"
#include "protocol.h"
#include "vpn.h"

namespace tessaril {

// Why the caller of a connection may not connect or disconnect the tunnel; nothing when it may.
// Any local caller may ask for "ping" and "status". Driving the tunnel takes a caller the system
// names, running in a user's session, or else an administrator or the system account: a service
// account must not re-route the machine's traffic, and a caller nobody can name cannot own a
// tunnel.
std::optional<std::string> refusalFor(const Result<platform::Peer>& caller);

// A connected control client as the registry sees it: something a whole line can be handed to.
// `send` never blocks; lines handed to one client are written in order and never interleave.
class Client {
 public:
  virtual ~Client() = default;
  virtual void send(std::shared_ptr<const std::string> line) = 0;
};

// The registry of connected control clients, shared by the server (which adds and removes them)
// and the tunnel manager (which broadcasts through it).
class ClientManager {
 public:
  void Add(const std::shared_ptr<Client>& client);
  void Remove(const std::shared_ptr<Client>& client);
  // Serializes the event once and hands the line to every registered client.
  void Broadcast(const StateEvent& event);

 private:
  std::mutex mu;
  std::set<std::shared_ptr<Client>> clients;
};

// One accepted control connection (defined in server.cpp).
class Connection;

// The control server: accepts control clients on a loopback endpoint, answers their requests
// and keeps them registered in the `ClientManager` while they are connected. All socket work
// happens on one I/O thread of the server; requests that take long run on tasks it owns.
class Server {
 public:
  // 127.0.0.1:23581, where the app looks for the service.
  static asio::ip::tcp::endpoint defaultEndpoint();

  Server(VpnManager& tunnel, ClientManager& registry,
         asio::ip::tcp::endpoint listenOn = defaultEndpoint(),
         std::shared_ptr<platform::PeerIdentity> peerIdentity = platform::systemPeerIdentity());
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops, waits for the running tasks, then closes every connection and ends the I/O thread.
  ~Server();

  // Binds the endpoint and starts accepting; fails with "listen <address>: <reason>".
  Result<void> Start();
  // Closes the listener: no new clients, and no new task starts ("connect" is refused with
  // "service stopping"). Open connections keep being served. Returns when the listener is closed,
  // so it must not be called on the server's own I/O thread.
  void Stop();

  // The endpoint actually bound (its port is known only after `Start` when 0 was asked for).
  asio::ip::tcp::endpoint localEndpoint() const;

  // Runs `task` on a thread of its own that the server owns: a request whose work blocks (a
  // tunnel bring-up) runs here while its connection goes on being read. The server joins the
  // thread when the task has ended, at the latest when the server is destroyed. Once `Stop` has
  // begun no task starts: returns false and `task` is dropped.
  // A task that throws is logged; the connection it serves (`concerned`, when given) is closed.
  bool runTask(std::function<void()> task, std::shared_ptr<Connection> concerned = nullptr);

  // Answers a request on `connection`. Callable from any thread; never blocks.
  void sendResponse(const std::shared_ptr<Connection>& connection, const Response& response);

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done = false;
  };

  void acceptLoop();
  // Registers and reads an accepted connection, or closes it when the server is full.
  void admit(asio::ip::tcp::socket socket);
  void handleClient(const std::shared_ptr<Connection>& connection);
  void readMore(const std::shared_ptr<Connection>& connection);
  void onRead(const std::shared_ptr<Connection>& connection, const asio::error_code& ec,
              std::size_t n);
  void handleLine(const std::shared_ptr<Connection>& connection, std::string_view line);
  void handleRequest(const std::shared_ptr<Connection>& connection, const Request& request);
  // The account behind a connection that asks to connect or disconnect; the error says why it
  // may not.
  Result<TunnelUser> callerOf(const std::shared_ptr<Connection>& connection);
  void endClient(const std::shared_ptr<Connection>& connection, bool flushFirst);
  void joinAllTasks();

  VpnManager& vpn;
  ClientManager& clients;
  const asio::ip::tcp::endpoint endpoint;
  const std::shared_ptr<platform::PeerIdentity> identity;
  asio::ip::tcp::endpoint boundEndpoint;

  asio::io_context io;
  asio::ip::tcp::acceptor listener{io};
  asio::steady_timer acceptPause{io};                 // between a failed accept and the next
  std::set<std::shared_ptr<Connection>> connections;  // I/O thread only
  bool refusing = false;  // I/O thread only: the connection limit was reached and logged
  // Keeps the I/O thread running while the server exists, also when nothing is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;

  std::mutex tasksMu;
  std::list<Task> tasks;
  bool stopping = false;  // under tasksMu
};

}  // namespace tessaril
