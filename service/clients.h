#pragma once

// The connected control clients and their registry, through which the tunnel manager's state
// changes reach every one of them.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "protocol.h"
#include "vpn.h"

namespace tessaril {

// A connected control client as the registry sees it: something a whole line can be handed to.
// `send` never blocks; lines handed to one client are written in order and never interleave.
class Client {
 public:
  virtual ~Client() = default;
  virtual void send(std::shared_ptr<const std::string> line) = 0;
};

// The registry of connected control clients, shared by the server (which adds and removes them)
// and the tunnel manager (which broadcasts through it).
class ClientManager : public StateBroadcast {
 public:
  void Add(const std::shared_ptr<Client>& client);
  void Remove(const std::shared_ptr<Client>& client);
  // Serializes the event once and hands the line to every registered client.
  void Broadcast(const StateEvent& event) override;

 private:
  std::mutex mu;
  std::set<std::shared_ptr<Client>> clients;
};

}  // namespace tessaril
