#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"
#include "platform/peer_identity.h"
#include "vpn.h"

namespace tessaril {

// One event line pushed to every control client when the tunnel changes state.
struct StateEvent {
  std::string vpnState;       // "vpn_state": always present
  std::int64_t duration = 0;  // "duration": omitted when 0
  std::string reason;         // "reason": omitted when empty
};

// A request line from a control client. Absent members are empty.
struct Request {
  std::string type;
  std::string id;
  nlohmann::json config;  // the "config" object of "connect"; null when absent
  std::string serverIp;   // "server_ip"
  std::string gateway;
};

// The answer to one request, sent to the requester only. Empty members are left out of the line.
struct Response {
  std::string id;
  bool success = false;
  std::string error;
  std::string vpnState;  // "vpn_state"
  std::int64_t duration = 0;
};

// Reads one request line (without its line feed) into `request`. Keys are matched without regard
// to letter case, the last of several keys naming one member wins and null counts as absent. On a
// fault returns the reader's description; `request` then holds what was read, a string "id" in
// particular, so the fault can still be answered under the request's "id".
Result<void> decodeRequest(std::string_view line, Request& request);

// Compact JSON lines with their line feed. Text that is not valid UTF-8 is sent with U+FFFD in
// place of the bad bytes rather than failing the line.
std::string encodeResponse(const Response& response);
std::string encodeEvent(const StateEvent& event);

// A request line (without its line feed) as the server reads it: a blank line, also one that is
// only a CR, asks for nothing and gets no reply; any other line is a request to carry out or,
// when it cannot be read, refused with one reply that says why under its "id" where it has one.
struct LineOutcome {
  std::optional<Request> request;
  std::optional<Response> refusal;
};
LineOutcome readRequestLine(std::string_view line);

// "POST / HTTP/1.1": a method token, a space, a target, a space, "HTTP/" and a version, with or
// without the CR of the line end. Browsers (forms, fetch, WebSocket handshakes) open every
// connection with such a line, so a connection that starts with one is a web page, never the app.
bool isHttpRequestLine(std::string_view line);

// Why the caller of a connection may not connect or disconnect the tunnel; nothing when it may.
// Any local caller may ask for "ping" and "status". Driving the tunnel takes a caller the system
// names, running in a user's session, or else an administrator or the system account: a service
// account must not re-route the machine's traffic, and a caller nobody can name cannot own a
// tunnel.
std::optional<std::string> refusalFor(const Result<platform::Peer>& caller);

// The byte stream of one control connection cut into lines: reads land in a buffer that grows with
// the line it holds, up to `capacity`, and every line feed ends a line. A line must fit `capacity`
// with its line feed. An idle connection holds only `initial` bytes.
class LineBuffer {
 public:
  LineBuffer(std::size_t initial, std::size_t capacity);
  // Where the next read may write; never empty while `take` has not refused the stream.
  std::span<char> space();
  // Takes the `n` bytes just read into `space()` and hands every line they complete to `onLine`.
  // false when the buffer is full without a line feed: the line is too long to be a request.
  bool take(std::size_t n, const std::function<void(std::string_view)>& onLine);
  // What came after the last line feed.
  std::string_view rest() const;

 private:
  std::size_t initial;
  std::size_t capacity;
  std::vector<char> data;
  std::size_t filled = 0;
};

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

  Server(VpnManager& vpn, ClientManager& clients,
         asio::ip::tcp::endpoint endpoint = defaultEndpoint(),
         std::shared_ptr<platform::PeerIdentity> identity = platform::systemPeerIdentity());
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
  void sendResponse(const std::shared_ptr<Connection>& connection, std::string_view id,
                    bool success, std::string_view error, std::string_view vpnState,
                    std::int64_t duration);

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
