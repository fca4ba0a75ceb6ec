#include "server.h"

#include <nlohmann/json.hpp>

namespace tessaril {

void ClientManager::Add(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mu);
  clients.insert(client);
}

void ClientManager::Remove(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mu);
  clients.erase(client);
}

void ClientManager::Broadcast(const StateEvent& event) {
  nlohmann::ordered_json j;
  j["type"] = "stateChanged";
  j["vpn_state"] = event.vpnState;
  if (event.duration != 0) j["duration"] = event.duration;
  if (!event.reason.empty()) j["reason"] = event.reason;
  auto line = std::make_shared<const std::string>(j.dump() + "\n");
  std::lock_guard lock(mu);
  for (const auto& client : clients) client->send(line);
}

}  // namespace tessaril
