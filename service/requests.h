#pragma once

// What the service does for each control request, and who may drive the tunnel through it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "connection.h"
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

// Carries out the requests read from the control connections: "ping" and "status" are answered
// at once; "connect" and "disconnect" block, so they run as tasks while their connection goes on
// being read, and only for callers the policy above admits.
class RequestHandler {
 public:
  // Whether a task was started: not once the server stops, nor while its connection has as many
  // running as it may.
  enum class TaskStart { started, stopping, busy };
  // Work that blocks, and the reply it ends with (none: nothing to send).
  using Task = std::function<std::optional<Response>()>;
  // Runs `task` on a thread of the server's for `concerned` and sends its reply there; a task
  // that throws closes it.
  using TaskRunner = std::function<TaskStart(Task task, std::shared_ptr<Connection> concerned)>;

  RequestHandler(VpnManager& tunnel, std::shared_ptr<platform::PeerIdentity> peerIdentity,
                 TaskRunner taskRunner);

  // Answers `request` on `connection`, at once or from its task.
  void handleRequest(const std::shared_ptr<Connection>& connection, const Request& request);

  // Looks up who is at the far end of `connection` unless it is known already, and keeps what
  // was found for the connection's life (a TCP connection's far end does not change).
  Result<platform::Peer> identify(const std::shared_ptr<Connection>& connection);

 private:
  // The account behind a connection that asks to connect or disconnect; the error says why it
  // may not.
  Result<TunnelUser> callerOf(const std::shared_ptr<Connection>& connection);

  VpnManager& vpn;
  const std::shared_ptr<platform::PeerIdentity> identity;
  const TaskRunner runTask;
};

}  // namespace tessaril
