#pragma once

// The control server: the listener on the control port, the I/O thread that serves every
// connection, and the threads of the requests that take long.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "clients.h"
#include "common/error.h"
#include "connection.h"
#include "platform/peer_identity.h"
#include "requests.h"
#include "vpn.h"

namespace tessaril {

// The control server: accepts control clients on a loopback endpoint, answers their requests
// and keeps them registered in the `ClientManager` while they are connected. All socket work
// happens on one I/O thread of the server; requests that take long run on tasks it owns.
class Server {
 public:
  // 127.0.0.1 at the control port, where the app looks for the service.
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
  // The reply the task returns goes to `concerned` once the task counts as ended, so the
  // client's next request never finds this one still running.
  // A task that throws is logged; the connection it serves (`concerned`, when given) is closed.
  // A connection runs at most two tasks at once (the app's pattern: a "disconnect" while its own
  // "connect" still runs); beyond that the task is dropped and `busy` returned, so a client that
  // sends request after request costs a bounded number of threads.
  RequestHandler::TaskStart runTask(RequestHandler::Task task,
                                    std::shared_ptr<Connection> concerned = nullptr);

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
  void endClient(const std::shared_ptr<Connection>& connection, bool flushFirst);
  void joinAllTasks();

  ClientManager& clients;
  const asio::ip::tcp::endpoint endpoint;
  PeerLog peerLog;
  RequestHandler requests;
  asio::ip::tcp::endpoint boundEndpoint;

  asio::io_context io;
  asio::ip::tcp::acceptor listener{io};
  asio::steady_timer acceptPause{io};                 // between a failed accept and the next
  std::set<std::shared_ptr<Connection>> connections;  // I/O thread only
  std::map<std::string, std::size_t> connectionsOf;   // I/O thread only: by peer
  bool refusing = false;  // I/O thread only: the connection limit was reached and logged
  // Keeps the I/O thread running while the server exists, also when nothing is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;

  std::mutex tasksMu;
  std::list<Task> tasks;
  bool stopping = false;  // under tasksMu
};

}  // namespace tessaril
