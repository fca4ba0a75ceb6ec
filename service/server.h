#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tessaril {

// One event line pushed to every control client when the tunnel changes state.
struct StateEvent {
  std::string vpnState;       // "vpn_state": always present
  std::int64_t duration = 0;  // "duration": omitted when 0
  std::string reason;         // "reason": omitted when empty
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

}  // namespace tessaril
