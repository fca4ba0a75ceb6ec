/*
 * Turns each decoded control request into a reply. Requests that only read state are answered on
 * the calling thread, while connect and disconnect go to the task runner, since they block. Inside
 * such a task the caller is identified and checked against the policy before the tunnel is
 * touched, and the task's return value becomes the reply. When the runner takes no task, the
 * handler answers in its place, so the client still hears back.
 */
#include "requests.h"

#include <utility>

#include "common/control_protocol.h"
#include "log.h"

namespace tessaril {

namespace {

// Why a request gets no task: its connection has as many running as it may.
constexpr const char* kBusy = "busy";

}  // namespace

// The failed lookup must be tested first, because the later checks read the peer it would have
// held. The order also decides which reason a caller with several gets.
std::optional<std::string> refusalFor(const Result<platform::Peer>& caller) {
  if (!caller) {
    return "not permitted: the caller cannot be identified (" + caller.error().message() + ")";
  }
  // Either flag is enough here: an administrator outside a user's session passes, a plain account
  // there does not. Being an administrator does not skip the two checks below.
  if (!caller->interactive && !caller->admin) {
    return std::string("not permitted: the caller runs as a service, outside any user's session");
  }
  // A sandbox (a browser's content process, a store app) must not act as its user.
  if (caller->appContainer) {
    return std::string("not permitted: the caller runs in an app container");
  }
  if (caller->lowIntegrity) {
    return std::string("not permitted: the caller runs below medium integrity");
  }
  return std::nullopt;
}

RequestHandler::RequestHandler(VpnManager& tunnel,
                               std::shared_ptr<platform::PeerIdentity> peerIdentity,
                               TaskRunner taskRunner)
    : vpn(tunnel), identity(std::move(peerIdentity)), runTask(std::move(taskRunner)) {}

void RequestHandler::handleRequest(const std::shared_ptr<Connection>& connection,
                                   const Request& request) {
  if (request.type == wire::kPing) {
    connection->sendResponse({.id = request.id, .success = true});
  } else if (request.type == wire::kStatus) {
    auto state = vpn.State();
    auto duration = vpn.Duration();
    connection->sendResponse(
        {.id = request.id, .success = true, .vpnState = state, .duration = duration});
  } else if (request.type == wire::kConnect) {
    connection->note("[Server] Connect request: server_ip=" + clientText(request.serverIp) +
                     " gateway=" + clientText(request.gateway) +
                     (request.autoReconnect ? " auto_reconnect" : "") +
                     (request.blockIpv6 ? " block_ipv6" : "") +
                     (request.killSwitch ? " kill_switch" : ""));
    // The task may outlive this call, so it holds its own copy of the request and a share of the
    // connection.
    auto started = runTask(
        [this, connection, request]() -> std::optional<Response> {
          // Looked up in the task rather than before it, so the reading thread does not wait for
          // it. A refusal takes the same path as a failed connect and reaches the client as its
          // error text.
          auto caller = callerOf(connection);
          auto connected =
              caller ? vpn.Connect(request.config, request.serverIp, request.gateway, *caller,
                                   {.heal = request.autoReconnect,
                                    .blockIpv6 = request.blockIpv6,
                                    .killSwitch = request.killSwitch})
                     : Result<void>(std::unexpected(caller.error()));
          if (!connected) {
            // The state is read after the failure, so the client learns where the tunnel stands
            // now.
            return Response{
                .id = request.id, .error = connected.error().message(), .vpnState = vpn.State()};
          }
          return Response{.id = request.id, .success = true, .vpnState = kConnected};
        },
        connection);
    // The task never ran in either case below, so no other reply will be sent for this id.
    if (started == TaskStart::stopping) {
      connection->sendResponse(
          {.id = request.id, .error = kServiceStopping, .vpnState = vpn.State()});
    } else if (started == TaskStart::busy) {
      connection->sendResponse({.id = request.id, .error = kBusy, .vpnState = vpn.State()});
    }
  } else if (request.type == wire::kDisconnect) {
    connection->note("[Server] Disconnect request");
    // Shared by the task and by the replies sent when none starts, so all of them have the same
    // form. It copies the id because the task can run after the request is gone.
    auto answer = [this, id = request.id](const Result<void>& done) {
      if (done) return Response{.id = id, .success = true, .vpnState = kDisconnected};
      return Response{.id = id, .error = done.error().message(), .vpnState = vpn.State()};
    };
    auto started = runTask(
        [this, connection, answer]() -> std::optional<Response> {
          auto caller = callerOf(connection);
          return answer(caller ? vpn.Disconnect(*caller)
                               : Result<void>(std::unexpected(caller.error())));
        },
        connection);
    // The stop tears the tunnel down itself; answered at once, as while a tear-down runs.
    if (started == TaskStart::stopping) connection->sendResponse(answer({}));
    if (started == TaskStart::busy) connection->sendResponse(answer(fail(kBusy)));
  } else if (request.type == wire::kStats) {
    if (auto counters = vpn.Stats(); counters) {
      connection->sendResponse({.id = request.id,
                                .success = true,
                                .bytesReceived = counters->received,
                                .bytesSent = counters->sent});
    } else {
      connection->sendResponse({.id = request.id, .error = counters.error().message()});
    }
  } else if (request.type == wire::kCapabilitiesRequest) {
    connection->sendResponse(
        {.id = request.id,
         .success = true,
         .capabilities = {wire::kAutoReconnect, wire::kBlockIpv6, wire::kKillSwitch}});
  } else {
    connection->sendResponse({.id = request.id, .error = "unknown command: " + request.type});
  }
}

Result<platform::Peer> RequestHandler::identify(const std::shared_ptr<Connection>& connection) {
  // Only a successful lookup is kept. After a failure the next call asks the system again, so a
  // caller that could not be named at first can still be admitted later.
  if (auto known = connection->caller()) return *known;
  auto found = identity->identify(connection->localEnd, connection->remoteEnd);
  if (found) {
    connection->setCaller(*found);
    connection->note(
        "[Server] Caller " + connection->remote + ": pid " + std::to_string(found->pid) +
        ", user " + found->user + ", session " + std::to_string(found->session) +
        (found->admin ? ", administrator" : "") +
        (found->assumed ? " (the system names no process; taken as the service's own user)" : ""));
  }
  return found;
}

Result<TunnelUser> RequestHandler::callerOf(const std::shared_ptr<Connection>& connection) {
  auto caller = identify(connection);
  // No refusal implies that the lookup succeeded, which is what makes reading the caller below
  // valid.
  if (auto refusal = refusalFor(caller)) {
    connection->note("[Server] Refused " + connection->remote + ": " + *refusal);
    return fail(*refusal);
  }
  return TunnelUser{caller->user, caller->session, caller->admin};
}

}  // namespace tessaril
