#include "vpn.h"

#include <utility>

#include "server.h"

namespace tessaril {

VpnManager::VpnManager(std::filesystem::path binDir_, ClientManager& clients_, Clock clock_)
    : binDir(std::move(binDir_)), clients(clients_), clock(std::move(clock_)) {}

std::string VpnManager::State() const {
  std::lock_guard lock(mu);
  return state;
}

std::int64_t VpnManager::Duration() const {
  std::lock_guard lock(mu);
  if (state != kConnected || startAt == TimePoint{}) return 0;
  // Cut toward zero: 2.9 s reads 2.
  return std::chrono::duration_cast<std::chrono::seconds>(clock() - startAt).count();
}

void VpnManager::broadcastState(const std::string& newState, const std::string& reason) {
  clients.Broadcast(StateEvent{newState, Duration(), reason});
}

}  // namespace tessaril
