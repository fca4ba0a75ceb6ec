#pragma once

// The tunnel's state as the app shows it: the four state words, the connection time, the error.

#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace tessaril::app {

// The same four words as the service's tunnel states, in this order.
enum class VpnStatus { disconnected, connecting, connected, disconnecting };

QString vpnStatusName(VpnStatus status);
std::optional<VpnStatus> vpnStatusFromName(const QString& word);  // exact, case-sensitive

// Immutable view of the tunnel. Shared as VpnConnectionStatePtr; every new object is a new state.
class VpnConnectionState {
 public:
  using Duration = std::chrono::microseconds;

  explicit VpnConnectionState(VpnStatus status, Duration connectionDuration = Duration::zero(),
                              std::optional<QString> errorMessage = std::nullopt);

  // Status and duration carry over unless given; the error message never carries over.
  VpnConnectionState copyWith(std::optional<VpnStatus> status = std::nullopt,
                              std::optional<Duration> connectionDuration = std::nullopt,
                              std::optional<QString> errorMessage = std::nullopt) const;

  VpnStatus status() const { return _status; }
  Duration connectionDuration() const { return _connectionDuration; }
  const std::optional<QString>& errorMessage() const { return _errorMessage; }

 private:
  VpnStatus _status;
  Duration _connectionDuration;
  std::optional<QString> _errorMessage;
};

using VpnConnectionStatePtr = std::shared_ptr<const VpnConnectionState>;

// The resting state: disconnected, zero duration, no error. One shared object.
const VpnConnectionStatePtr& restingConnectionState();

}  // namespace tessaril::app
