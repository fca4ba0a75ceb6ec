/*
 * Guards the set of clients with one mutex, held through a whole broadcast, so a removed client
 * gets no later line; adding one twice changes nothing.
 */
#include "clients.h"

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
  auto line = std::make_shared<const std::string>(encodeEvent(event));
  std::lock_guard lock(mu);
  for (const auto& client : clients) client->send(line);
}

}  // namespace tessaril
