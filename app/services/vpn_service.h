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

#include "models/connect_options.h"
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

  // `wishes`: the optional members the user asks for; the request carries those the service
  // understands (see `capabilities`).
  QCoro::Task<void> connect(SsProfilePtr profile, ConnectOptions wishes = {});
  QCoro::Task<void> disconnect();

  const VpnConnectionStatePtr& state() const { return _state; }
  // The tunnel's state as the service reports it when asked now, without adopting it; nullopt
  // when the service cannot be asked or names no state.
  QCoro::Task<std::optional<VpnStatus>> askServiceStatus();
  // The optional connect members the service understands, as it last answered: asked each time
  // the channel comes up, after the status. All of them until a first answer arrives, since the
  // status check that a connect follows is asked at the same moment; an answer that says nothing
  // clear keeps what was known.
  ConnectOptions capabilities() const { return _capabilities; }
  // Whether the one-second tick of the connection time runs.
  bool isCountingTime() const { return _durationTimer.isActive(); }

  // The user closed the error: the state goes on without it.
  void clearError();

  // Stops the duration timer and the listening; no state is published afterwards.
  void dispose();

  // The connect configuration sent to the service, members in wire order.
  static nlohmann::ordered_json connectConfig(const SsProfile& profile);

 signals:
  // statusStream: every state set, in order.
  void stateChanged(const tessaril::app::VpnConnectionStatePtr& state);
  // `capabilities()` has a new value.
  void capabilitiesChanged();

 private:
  QCoro::Task<Expected<QString>> _resolveHost(QString host);
  QCoro::Task<Expected<std::optional<QString>>> _getDefaultGateway();
  // The service's reply to the connect request, or why none came.
  QCoro::Task<Expected<QJsonObject>> _connectSteps(SsProfilePtr profile, ConnectOptions wishes);
  void _startDurationTimer();
  void _stopDurationTimer();
  void _updateState(VpnConnectionStatePtr state);
  void _onServiceEvent(const QJsonObject& event);
  // Shows the service repairing the tunnel, the connection time going on; `reported` (the time
  // the service counts, zero when it says none) starts the count when nothing counts yet.
  void _showHealing(VpnHealing healing, std::chrono::seconds reported);
  // The time since the tunnel was first seen up; zero when it is not.
  VpnConnectionState::Duration _elapsed() const;
  // Shows `status` as the service reported it, with the connection time it reported (nothing:
  // counted from now, or kept when already counting) and `error` to show.
  void _adopt(VpnStatus status, std::optional<std::chrono::seconds> duration,
              std::optional<QString> error);
  // A request the service refused leaves the tunnel as the refusal says it is (the state before
  // the request when it says nothing), with the refusal to show.
  void _adoptRefusal(const QJsonObject& reply, VpnStatus before, const QString& error);
  // Asks the service for its state and connection time and shows them, unless a connect or
  // disconnect of ours started meanwhile (its own outcome decides then).
  QCoro::Task<void> _askStatus();
  // Asks the service which optional connect members it understands and keeps the answer.
  QCoro::Task<void> _askCapabilities();
  // What a newly opened channel asks first.
  void _onChannelUp();

  ServiceIpc& _ipc;
  VpnServiceOptions _options;
  VpnConnectionStatePtr _state;
  ConnectOptions _capabilities = ConnectOptions::all();
  std::optional<std::chrono::system_clock::time_point> _connectedAt;
  QTimer _durationTimer;
  QMetaObject::Connection _eventSub;
  QMetaObject::Connection _channelSub;
  // Counts the connects and disconnects started, so an older status answer cannot undo a newer
  // request's state.
  quint64 _requests = 0;
  bool _disposed = false;
};

}  // namespace tessaril::app
