#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace tessaril {

class ClientManager;

// The four tunnel state words, shared with the control protocol and the app.
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kDisconnecting = "disconnecting";

// The tunnel manager: everything the service knows about the one tunnel it can run.
class VpnManager {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Monotonic clock; injectable so tests can move time without sleeping.
  using Clock = std::function<TimePoint()>;

  VpnManager(std::filesystem::path binDir, ClientManager& clients,
             Clock clock = &std::chrono::steady_clock::now);
  VpnManager(const VpnManager&) = delete;
  VpnManager& operator=(const VpnManager&) = delete;

  std::string State() const;
  // Whole seconds since the tunnel became connected; 0 unless connected.
  std::int64_t Duration() const;

 private:
  friend struct VpnManagerTestAccess;

  // Sends a StateEvent with `state` (not a second reading of `state`); call with `mu` released.
  void broadcastState(const std::string& state, const std::string& reason);

  mutable std::mutex mu;
  std::string state = kDisconnected;
  TimePoint startAt{};  // the zero time point while not connected
  std::string serverIP;
  std::string gateway;
  const std::filesystem::path binDir;
  ClientManager& clients;
  const Clock clock;
};

}  // namespace tessaril
