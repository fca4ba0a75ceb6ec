/*
 * Drives the tunnel through the service's control channel and publishes its state as immutable
 * snapshots. connect looks up the server and the gateway before it sends its request, disconnect
 * sends its own, and both adopt what the reply says. State also comes in through service events
 * and through the status question asked when the channel comes up. These paths meet in
 * _updateState and share _connectedAt, from which the shown connection time is computed. After a
 * co_await, members are touched only once a QPointer has shown that the object still lives.
 */
#include "services/vpn_service.h"

#include <QDebug>
#include <QRegularExpression>

#include "common/platform/system_paths.h"
#include "platform/qt/host_lookup.h"
#include "platform/qt/process_runner.h"
#include "services/service_ipc.h"

namespace tessaril::app {
namespace {

void log(const QString& line) {
  qDebug().noquote() << line;
}

// The IPv4 default route with the lowest RouteMetric wins, and only its next hop is printed.
// -NoProfile keeps a user's profile script from adding output that would be taken for the gateway.
const QString kGatewayCommand = QStringLiteral(
    "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort RouteMetric | Select -First 1).NextHop");
const QStringList kGatewayArguments{QStringLiteral("-NoProfile"), QStringLiteral("-Command"),
                                    kGatewayCommand};

// The tunnel state a service message names, if it names one.
std::optional<VpnStatus> statusIn(const QJsonObject& message) {
  const QJsonValue word = message.value(QStringLiteral("vpn_state"));
  return word.isString() ? vpnStatusFromName(word.toString()) : std::nullopt;
}

// The repair a "connecting" message says is under way; none when it names no repair.
VpnHealing healingIn(const QJsonObject& message) {
  const QJsonValue reason = message.value(QStringLiteral("reason"));
  return reason.isString() ? vpnHealingFromReason(reason.toString()) : VpnHealing::none;
}

// The connection time a service message reports, in whole seconds; zero when it reports none.
std::chrono::seconds durationIn(const QJsonObject& message) {
  const double seconds = message.value(QStringLiteral("duration")).toDouble(0);
  // Fractions are cut off, so 12.9 becomes 12; a negative, missing or non-numeric value gives 0.
  return std::chrono::seconds(seconds > 0 ? qint64(seconds) : 0);
}

// The text a refused request shows: the service's "error", else `fallback`.
QString refusalText(const QJsonObject& reply, const QString& fallback) {
  const QJsonValue error = reply.value(QStringLiteral("error"));
  return Failure::general(error.isString() ? error.toString() : fallback).displayText();
}

}  // namespace

VpnService::VpnService(ServiceIpc& ipc, VpnServiceOptions options, QObject* parent)
    : QObject(parent), _ipc(ipc), _options(std::move(options)), _state(restingConnectionState()) {
  // Options left empty get the system's own implementations here, because the later steps use them
  // without checking.
  if (_options.powershell.isEmpty()) {
    _options.powershell = QString::fromStdString(tessaril::platform::systemPowershell());
  }
  if (!_options.processRunner) _options.processRunner = &platform::systemProcessRunner();
  if (!_options.lookupHost) _options.lookupHost = &platform::lookupHost;
  _durationTimer.setInterval(_options.durationTick);
  QObject::connect(&_durationTimer, &QTimer::timeout, this, [this] {
    if (!_connectedAt) return;
    // A refusal shown while connected stays until the user closes it.
    _updateState(std::make_shared<const VpnConnectionState>(
        _state->copyWith(std::nullopt, _elapsed(), _state->errorMessage())));
  });
  _eventSub = QObject::connect(&_ipc, &ServiceIpc::events, this, &VpnService::_onServiceEvent);
  _channelSub = QObject::connect(&_ipc, &ServiceIpc::connected, this, &VpnService::_onChannelUp);
  // A channel that is already open sent its signal before this object was listening, so the first
  // questions are started by hand.
  if (_ipc.isConnected()) _onChannelUp();
}

void VpnService::_onChannelUp() {
  // The tunnel may have changed while the channel was down, or be up from an earlier run; the
  // service may be another version than the last one.
  _askStatus();
  // Neither task is awaited: the two replies are handled independently, and one failing does not
  // hold up the other.
  _askCapabilities();
}

VpnService::~VpnService() {
  dispose();
}

// May be called more than once; the destructor calls it again. Coroutines still waiting for a
// reply see _disposed when they resume, and _updateState drops whatever comes later, so no state
// is signalled after this. The channel itself is not owned and stays open.
void VpnService::dispose() {
  if (_disposed) return;
  _disposed = true;
  _durationTimer.stop();
  QObject::disconnect(_eventSub);
  QObject::disconnect(_channelSub);
}

nlohmann::ordered_json VpnService::connectConfig(const SsProfile& profile) {
  nlohmann::ordered_json config;
  config["type"] = "shadowsocks";
  // This is the server as the profile names it, possibly a host name; the resolved address travels
  // beside the config as a separate argument of vpnConnect.
  config["server"] = profile.serverIp().toStdString();
  config["port"] = profile.port();
  config["password"] = profile.password().toStdString();
  config["method"] = profile.method().toLower().toStdString();
  config["socks_port"] = kSocksPort;
  return config;
}

QCoro::Task<void> VpnService::connect(SsProfilePtr profile, ConnectOptions wishes) {
  const QPointer<VpnService> self(this);
  // Makes a status answer that is still on its way outdated, see _askStatus.
  ++_requests;
  _updateState(std::make_shared<const VpnConnectionState>(_state->copyWith(VpnStatus::connecting)));
  const auto reply = co_await _connectSteps(profile, wishes);
  // Disposed meanwhile: nothing may start counting again.
  if (!self || _disposed) co_return;
  // Comparing with a JSON true means that a missing "success" or one of another type counts as a
  // refusal.
  if (reply && reply->value(QStringLiteral("success")) == QJsonValue(true)) {
    _connectedAt = std::chrono::system_clock::now();
    _startDurationTimer();
    _updateState(
        std::make_shared<const VpnConnectionState>(_state->copyWith(VpnStatus::connected)));
    log(QStringLiteral("[VPN] Connected!"));
    co_return;
  }
  // The service answered but refused. Its reply may name the state the tunnel is really in;
  // disconnected is assumed only when it names none.
  if (reply) {
    const QString text = refusalText(*reply, QStringLiteral("Connection failed"));
    log(QStringLiteral("[VPN] Error: ") + text);
    _adoptRefusal(*reply, VpnStatus::disconnected, text);
    co_return;
  }
  // A lookup failed or no reply came, so there is no state to adopt: the tunnel is shown as down
  // with the reason.
  const QString text = reply.error().displayText();
  log(QStringLiteral("[VPN] Error: ") + text);
  _stopDurationTimer();
  _updateState(std::make_shared<const VpnConnectionState>(
      _state->copyWith(VpnStatus::disconnected, std::nullopt, text)));
}

// Runs the steps in order and stops at the first failure, so the service hears nothing unless both
// the address and the gateway are known. The shared pointer keeps the profile alive across the
// waits.
QCoro::Task<Expected<QJsonObject>> VpnService::_connectSteps(SsProfilePtr profile,
                                                             ConnectOptions wishes) {
  const QPointer<VpnService> self(this);
  const auto address = co_await _resolveHost(profile->serverIp());
  if (!self) co_return fail(Failure::state(QStringLiteral("Disposed")));
  if (!address) co_return fail(address.error());

  const auto gateway = co_await _getDefaultGateway();
  if (!self) co_return fail(Failure::state(QStringLiteral("Disposed")));
  if (!gateway) co_return fail(gateway.error());
  // The outer check above catches a command that could not be run; this one catches a run that
  // found no default route.
  if (!*gateway) co_return fail(Failure::general(QStringLiteral("Cannot determine gateway")));

  log(QStringLiteral("[VPN] server=") + profile->serverIp() + QStringLiteral(" ip=") + *address +
      QStringLiteral(" gateway=") + **gateway);
  // Cut only now: an answer that came in during the lookups counts.
  co_return co_await _ipc.vpnConnect(connectConfig(*profile), **gateway, *address,
                                     wishes & _capabilities);
}

QCoro::Task<Expected<QString>> VpnService::_resolveHost(QString host) {
  // Anchored at the very end: "$" would also accept a host that ends in a line break.
  static const QRegularExpression dottedDigits(
      QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")));
  // A host already written as an IPv4 address needs no lookup.
  if (dottedDigits.match(host).hasMatch()) co_return host;

  // An IPv4-only lookup can find addresses that a mixed answer sorts away; it may also fail
  // outright for a name that has only IPv6 addresses, which is not yet the end. The controller
  // may be gone once the first lookup is over, so nothing of it is read after that.
  const auto lookup = _options.lookupHost;
  const auto ipv4 = co_await lookup(host, platform::AddressFamily::ipv4Only);
  if (ipv4 && !ipv4->isEmpty()) co_return ipv4->first();

  const auto any = co_await lookup(host, platform::AddressFamily::any);
  if (!any) co_return fail(any.error());
  // Takes the first IPv4 address of the mixed answer: one IPv6 address followed by one IPv4
  // address gives the second, while IPv6 addresses alone lead to the failure below.
  for (const QString& address : *any) {
    if (dottedDigits.match(address).hasMatch()) co_return address;
  }
  co_return fail(Failure::general(QStringLiteral("Cannot resolve: ") + host));
}

QCoro::Task<Expected<std::optional<QString>>> VpnService::_getDefaultGateway() {
  const auto result = co_await _options.processRunner->run(_options.powershell, kGatewayArguments);
  if (!result) co_return fail(result.error());
  // The command's output ends in a line break, which must not become part of the address. Empty
  // output is no failure but an empty optional, which _connectSteps turns into its own message.
  const QString gateway = QString::fromLocal8Bit(result->standardOutput).trimmed();
  if (gateway.isEmpty()) co_return std::optional<QString>();
  co_return std::optional<QString>(gateway);
}

void VpnService::_startDurationTimer() {
  // A late caller must not set the timer going again after dispose has stopped it.
  if (_disposed) return;
  _durationTimer.start();
}

// Forgets the start time as well, so _elapsed gives zero and the next connection counts afresh.
void VpnService::_stopDurationTimer() {
  _durationTimer.stop();
  _connectedAt.reset();
}

QCoro::Task<void> VpnService::disconnect() {
  const QPointer<VpnService> self(this);
  ++_requests;
  // Read before "disconnecting" is shown, since a refusal that names no state has to go back to
  // it.
  const VpnStatus before = _state->status();
  _updateState(
      std::make_shared<const VpnConnectionState>(_state->copyWith(VpnStatus::disconnecting)));
  const auto response = co_await _ipc.vpnDisconnect();
  if (!self || _disposed) co_return;
  // A missing reply is only logged and then ends in the resting state, as a success does. Only a
  // reply without success takes the refusal branch.
  if (!response) log(QStringLiteral("[VPN] Disconnect error: ") + response.error().displayText());
  if (response && response->value(QStringLiteral("success")) != QJsonValue(true)) {
    const QString text = refusalText(*response, QStringLiteral("Disconnect failed"));
    log(QStringLiteral("[VPN] Disconnect refused: ") + text);
    _adoptRefusal(*response, before, text);
    co_return;
  }
  _stopDurationTimer();
  _updateState(restingConnectionState());
}

void VpnService::_adopt(VpnStatus status, std::optional<std::chrono::seconds> duration,
                        std::optional<QString> error) {
  using Duration = VpnConnectionState::Duration;
  // Anything but connected is shown as given. Disconnected clears the time and the start;
  // connecting and disconnecting keep the time already shown, and the start with it.
  if (status != VpnStatus::connected) {
    if (status == VpnStatus::disconnected) _stopDurationTimer();
    const Duration kept =
        status == VpnStatus::disconnected ? Duration::zero() : _state->connectionDuration();
    _updateState(std::make_shared<const VpnConnectionState>(status, kept, std::move(error)));
    return;
  }
  const auto now = std::chrono::system_clock::now();
  // A reported time sets the start anew: with 90 seconds, the start lies 90 seconds back and
  // _elapsed gives about 90. Without one, a known start is kept, and an unknown one becomes now.
  if (duration) {
    _connectedAt = now - *duration;
  } else if (!_connectedAt) {
    _connectedAt = now;
  }
  _startDurationTimer();
  _updateState(std::make_shared<const VpnConnectionState>(status, _elapsed(), std::move(error)));
}

void VpnService::_adoptRefusal(const QJsonObject& reply, VpnStatus before, const QString& error) {
  const VpnStatus status = statusIn(reply).value_or(before);
  // Must be read before _adopt, which sets _connectedAt itself when the state is connected.
  const bool countingAlready = _connectedAt.has_value();
  _adopt(status, std::nullopt, error);
  // Up under someone else's connect: the service knows since when.
  if (status == VpnStatus::connected && !countingAlready) _askStatus();
}

// Only asks; the shown state is left alone. A failed request, a reply without success and one that
// names no known state all give nullopt.
QCoro::Task<std::optional<VpnStatus>> VpnService::askServiceStatus() {
  const auto reply = co_await _ipc.vpnStatus();
  if (!reply || reply->value(QStringLiteral("success")) != QJsonValue(true)) co_return std::nullopt;
  co_return statusIn(*reply);
}

QCoro::Task<void> VpnService::_askStatus() {
  const QPointer<VpnService> self(this);
  // The count at the time of asking. If it was 4 and a connect or disconnect has since raised it
  // to 5, the reply describes the time before that request and is dropped.
  const quint64 requests = _requests;
  const auto reply = co_await _ipc.vpnStatus();
  if (!self || _disposed || requests != _requests || !reply) co_return;
  if (reply->value(QStringLiteral("success")) != QJsonValue(true)) co_return;
  const auto status = statusIn(*reply);
  if (!status) co_return;
  const auto duration = durationIn(*reply);
  // The same state stays as it is shown, with its message; only the connection time follows.
  if (*status == _state->status() && *status != VpnStatus::connected) co_return;
  // A tunnel under repair is shown with its repair and running time, not as a fresh connect.
  if (const VpnHealing healing = healingIn(*reply);
      *status == VpnStatus::connecting && healing != VpnHealing::none) {
    _showHealing(healing, duration);
    co_return;
  }
  // An equal status can only be connected here, as the other equal ones returned above. Its
  // message is kept, while a changed status drops the old one.
  _adopt(*status, duration,
         *status == _state->status() ? _state->errorMessage() : std::optional<QString>());
}

QCoro::Task<void> VpnService::_askCapabilities() {
  const QPointer<VpnService> self(this);
  const auto reply = co_await _ipc.vpnCapabilities();
  if (!self || _disposed || !reply) co_return;
  // A reply that yields no capabilities leaves the earlier set in force, and an equal set is not
  // signalled. _connectSteps masks the wishes with this set.
  const std::optional<ConnectOptions> understood = capabilitiesIn(*reply);
  if (!understood || *understood == _capabilities) co_return;
  _capabilities = *understood;
  emit capabilitiesChanged();
}

void VpnService::clearError() {
  // copyWith carries the message over only when it is passed, so a call without arguments clears
  // it and keeps the status. Nothing is signalled when there was no message.
  if (_state->errorMessage())
    _updateState(std::make_shared<const VpnConnectionState>(_state->copyWith()));
}

// The one place that replaces _state after construction. It is stored before the signal, so a
// receiver that looks at the controller finds the new state.
void VpnService::_updateState(VpnConnectionStatePtr state) {
  if (_disposed) return;
  _state = std::move(state);
  emit stateChanged(_state);
}

void VpnService::_onServiceEvent(const QJsonObject& event) {
  if (event.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("stateChanged"))) return;
  const QJsonValue reason = event.value(QStringLiteral("reason"));
  const auto status = statusIn(event);
  // An event without a known state changes nothing.
  if (!status) return;
  switch (*status) {
    case VpnStatus::connected:
      // Up again after a repair: the time counted since the first connect goes on.
      if (!_connectedAt) {
        // The first news of this connection: the start is set back by the reported time, or is now
        // when none is reported.
        _connectedAt = std::chrono::system_clock::now() - durationIn(event);
        _startDurationTimer();
      }
      _updateState(std::make_shared<const VpnConnectionState>(
          _state->copyWith(VpnStatus::connected, _elapsed())));
      break;
    case VpnStatus::disconnected: {
      _stopDurationTimer();
      std::optional<QString> message;
      // An empty reason counts as none, so no blank message is shown.
      if (reason.isString() && !reason.toString().isEmpty()) message = reason.toString();
      _updateState(std::make_shared<const VpnConnectionState>(
          VpnStatus::disconnected, VpnConnectionState::Duration::zero(), message));
      break;
    }
    case VpnStatus::connecting:
      if (const VpnHealing healing = healingIn(event); healing != VpnHealing::none) {
        _showHealing(healing, durationIn(event));
        break;
      }
      // Without a repair, connecting is an ordinary change of status and is handled like
      // disconnecting.
      [[fallthrough]];
    case VpnStatus::disconnecting:
      _updateState(std::make_shared<const VpnConnectionState>(_state->copyWith(*status)));
      break;
  }
}

void VpnService::_showHealing(VpnHealing healing, std::chrono::seconds reported) {
  // The tunnel being repaired was up: its time goes on from the first connect, when known.
  if (!_connectedAt && reported > std::chrono::seconds::zero()) {
    _connectedAt = std::chrono::system_clock::now() - reported;
  }
  // Starting a running timer would begin its interval again, and repeated repair messages could
  // hold back the next tick.
  if (_connectedAt && !_durationTimer.isActive()) _startDurationTimer();
  _updateState(std::make_shared<const VpnConnectionState>(
      _state->copyWith(VpnStatus::connecting, _elapsed(), std::nullopt, healing)));
}

// Computed from the start at each call instead of being counted up, so late or missed ticks do not
// add up to an error.
VpnConnectionState::Duration VpnService::_elapsed() const {
  if (!_connectedAt) return VpnConnectionState::Duration::zero();
  return std::chrono::duration_cast<VpnConnectionState::Duration>(std::chrono::system_clock::now() -
                                                                  *_connectedAt);
}

}  // namespace tessaril::app
