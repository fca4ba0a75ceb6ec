#pragma once

// The tunnel's state as the app shows it: the four state words, the connection time, the error,
// and whether a tunnel that was up is being repaired.

#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace tessaril::app {

// The same four words as the service's tunnel states, in this order.
enum class VpnStatus { disconnected, connecting, connected, disconnecting };

QString vpnStatusName(VpnStatus status);
std::optional<VpnStatus> vpnStatusFromName(const QString& word);  // exact, case-sensitive

// Why a tunnel that was up shows "connecting": the service repairs it, or waits for a network to
// repair it over. `none` in every other state, a connect the user started included.
enum class VpnHealing { none, reconnecting, waitingForNetwork };

// The healing a "connecting" message's "reason" names; `none` for any other reason or none.
VpnHealing vpnHealingFromReason(const QString& reason);

// Immutable view of the tunnel. Shared as VpnConnectionStatePtr; every new object is a new state.
class VpnConnectionState {
 public:
  using Duration = std::chrono::microseconds;

  explicit VpnConnectionState(VpnStatus status, Duration connectionDuration = Duration::zero(),
                              std::optional<QString> errorMessage = std::nullopt,
                              VpnHealing healing = VpnHealing::none);

  // Status and duration carry over unless given; the error message never carries over. Healing
  // belongs to the status it came with: it carries over only when no status is given.
  VpnConnectionState copyWith(std::optional<VpnStatus> status = std::nullopt,
                              std::optional<Duration> connectionDuration = std::nullopt,
                              std::optional<QString> errorMessage = std::nullopt,
                              std::optional<VpnHealing> healing = std::nullopt) const;

  VpnStatus status() const { return _status; }
  Duration connectionDuration() const { return _connectionDuration; }
  const std::optional<QString>& errorMessage() const { return _errorMessage; }
  VpnHealing healing() const { return _healing; }

 private:
  VpnStatus _status;
  Duration _connectionDuration;
  std::optional<QString> _errorMessage;
  VpnHealing _healing;
};

using VpnConnectionStatePtr = std::shared_ptr<const VpnConnectionState>;

// The resting state: disconnected, zero duration, no error. One shared object.
const VpnConnectionStatePtr& restingConnectionState();

}  // namespace tessaril::app
