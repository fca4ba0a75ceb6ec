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
  // Runs `task` on a thread of the server's; false when no task starts any more. A task that
  // throws closes `concerned`.
  using TaskRunner =
      std::function<bool(std::function<void()> task, std::shared_ptr<Connection> concerned)>;

  RequestHandler(VpnManager& tunnel, std::shared_ptr<platform::PeerIdentity> peerIdentity,
                 TaskRunner taskRunner);

  // Answers `request` on `connection`, at once or from its task.
  void handleRequest(const std::shared_ptr<Connection>& connection, const Request& request);

 private:
  // The account behind a connection that asks to connect or disconnect; the error says why it
  // may not.
  Result<TunnelUser> callerOf(const std::shared_ptr<Connection>& connection);

  VpnManager& vpn;
  const std::shared_ptr<platform::PeerIdentity> identity;
  const TaskRunner runTask;
};

}  // namespace tessaril
