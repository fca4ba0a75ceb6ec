#pragma once

// The connection controller: connect and disconnect requests to the service, and the app's view
// of the tunnel.

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "models/failure.h"
#include "models/ss_profile.h"
#include "models/vpn_connection_state.h"

namespace tessaril::app {

class ServiceIpc;
namespace platform {
class ProcessRunner;
enum class AddressFamily;
}  // namespace platform

struct VpnServiceOptions {
  // Empty: the system resolver.
  using HostLookup = QCoro::Task<Expected<QStringList>> (*)(QString host,
                                                            platform::AddressFamily family);
  HostLookup lookupHost = nullptr;
  // Empty: the system's Windows PowerShell (by full path on Windows, "powershell" on the search
  // path elsewhere).
  QString powershell;
  // Empty: the system process runner.
  platform::ProcessRunner* processRunner = nullptr;
  std::chrono::milliseconds durationTick{1000};
};

// Turns connect/disconnect wishes into control requests and keeps the app's view of the tunnel.
// Never fails to its caller: failures end in a disconnected state carrying their display text.
class VpnService : public QObject {
  Q_OBJECT

 public:
  static constexpr int kSocksPort = 10809;

  // Listens to `ipc` events from now on; never disposes `ipc`.
  explicit VpnService(ServiceIpc& ipc, VpnServiceOptions options = {}, QObject* parent = nullptr);
  ~VpnService() override;

  QCoro::Task<void> connect(SsProfilePtr profile);
  QCoro::Task<void> disconnect();

  const VpnConnectionStatePtr& state() const { return _state; }
  // Whether the one-second tick of the connection time runs.
  bool isCountingTime() const { return _durationTimer.isActive(); }

  // Stops the duration timer and the listening; no state is published afterwards.
  void dispose();

  // The connect configuration sent to the service, members in wire order.
  static nlohmann::ordered_json connectConfig(const SsProfile& profile);

 signals:
  // statusStream: every state set, in order.
  void stateChanged(const tessaril::app::VpnConnectionStatePtr& state);

 private:
  QCoro::Task<Expected<QString>> _resolveHost(QString host);
  QCoro::Task<Expected<std::optional<QString>>> _getDefaultGateway();
  QCoro::Task<Expected<void>> _connectSteps(SsProfilePtr profile);
  void _startDurationTimer();
  void _stopDurationTimer();
  void _updateState(VpnConnectionStatePtr state);
  void _onServiceEvent(const QJsonObject& event);

  ServiceIpc& _ipc;
  VpnServiceOptions _options;
  VpnConnectionStatePtr _state;
  std::optional<std::chrono::system_clock::time_point> _connectedAt;
  QTimer _durationTimer;
  QMetaObject::Connection _eventSub;
  bool _disposed = false;
};

}  // namespace tessaril::app
