/*
 * Maps tunnel states and healing reasons to and from the words of the control protocol, and builds
 * the immutable state objects the app passes around. A state is never edited: copyWith derives a
 * new one from it. The disconnected state is a single shared object.
 */
#include "models/vpn_connection_state.h"

#include <array>

#include "common/control_protocol.h"

namespace tessaril::app {
namespace {
// Indexed by the numeric value of VpnStatus in both directions, so the order here must stay that
// of the enum.
const std::array<QString, 4> kStatusNames = {
    QString::fromLatin1(kDisconnected), QString::fromLatin1(kConnecting),
    QString::fromLatin1(kConnected), QString::fromLatin1(kDisconnecting)};
}

QString vpnStatusName(VpnStatus status) {
  // at() throws for a value outside the four enumerators.
  return kStatusNames.at(static_cast<size_t>(status));
}

std::optional<VpnStatus> vpnStatusFromName(const QString& word) {
  for (size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == word) return static_cast<VpnStatus>(i);
  }
  return std::nullopt;
}

VpnHealing vpnHealingFromReason(const QString& reason) {
  if (reason == QLatin1String(wire::kReasonReconnecting)) return VpnHealing::reconnecting;
  if (reason == QLatin1String(wire::kReasonWaitingForNetwork)) {
    return VpnHealing::waitingForNetwork;
  }
  return VpnHealing::none;
}

VpnConnectionState::VpnConnectionState(VpnStatus status, Duration connectionDuration,
                                       std::optional<QString> errorMessage, VpnHealing healing)
    : _status(status),
      _connectionDuration(connectionDuration),
      _errorMessage(std::move(errorMessage)),
      _healing(healing) {}

VpnConnectionState VpnConnectionState::copyWith(std::optional<VpnStatus> status,
                                                std::optional<Duration> connectionDuration,
                                                std::optional<QString> errorMessage,
                                                std::optional<VpnHealing> healing) const {
  // On a reconnecting state, copyWith(connected) gives healing none, while a copy that changes
  // just the duration stays reconnecting.
  return VpnConnectionState(
      status.value_or(_status), connectionDuration.value_or(_connectionDuration),
      std::move(errorMessage), healing.value_or(status ? VpnHealing::none : _healing));
}

const VpnConnectionStatePtr& restingConnectionState() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const VpnConnectionStatePtr resting =
      std::make_shared<const VpnConnectionState>(VpnStatus::disconnected);
  return resting;
}

}  // namespace tessaril::app
