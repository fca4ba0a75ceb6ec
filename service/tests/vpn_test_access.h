#pragma once

// Test access to the tunnel manager's state, and a clock the test moves by hand.

#include <string>

#include "vpn.h"

namespace tessaril {

// Puts a VpnManager into a state without running a tunnel, for tests of what reads the state.
struct VpnManagerTestAccess {
  static void set(VpnManager& vpn, std::string state, VpnManager::TimePoint startAt) {
    std::lock_guard lock(vpn.mu);
    vpn.state = std::move(state);
    vpn.startAt = startAt;
  }
  static void broadcastState(VpnManager& vpn, const std::string& state, const std::string& reason) {
    vpn.broadcastState(state, reason);
  }
  static void cleanup(VpnManager& vpn) {
    VpnManager::TearDown taken;
    {
      std::lock_guard lock(vpn.mu);
      taken = vpn.takeTunnel();
    }
    vpn.cleanup(std::move(taken));
  }
};

// A monotonic clock the test moves by hand.
struct ManualClock {
  VpnManager::TimePoint now = VpnManager::TimePoint{} + std::chrono::hours(1000);
  VpnManager::Clock function() {
    return [this] { return now; };
  }
};

}  // namespace tessaril
