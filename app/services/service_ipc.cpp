/*
 * Keeps one TCP connection to the service and matches responses to requests by "id", while other
 * messages go out as events. Received lines are parsed into _inbox and delivered from there in
 * order, pausing after each answered request so that its waiter resumes before later messages are
 * published. A lost connection passes through the same queue: it fails the waiting requests,
 * publishes a disconnected state and arms the reconnect timer. dispose() ends all of this for
 * good, and the destructor calls it.
 */
#include "services/service_ipc.h"

#include <qcoro/qcorosignal.h>

#include <QDebug>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <algorithm>
#include <optional>

#include "platform/service_channel.h"

namespace tessaril::app {
namespace detail {

// One request waiting for its response: settled once, by the response or by a failure.
class PendingRequest : public QObject {
  Q_OBJECT
 public:
  void settle(Expected<QJsonObject> outcome) {
    // The first outcome wins. It is stored before the signal, so a sender that has not begun to
    // wait finds it in `result`.
    if (result) return;
    result = std::move(outcome);
    emit settled();
  }
  std::optional<Expected<QJsonObject>> result;
 signals:
  void settled();
};

}  // namespace detail

namespace {

void log(const QString& line) {
  qDebug().noquote() << line;
}

QString requestType(const ServiceIpc::Request& request) {
  const auto type = request.find("type");
  if (type == request.end() || !type->is_string()) return {};
  return QString::fromStdString(type->get<std::string>());
}

}  // namespace

ServiceIpc::ServiceIpc(ServiceIpcOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)) {
  if (!_options.notTheService) {
    _options.notTheService = [](quint16 localPort, quint16 port) {
      return platform::notTheService(localPort, port, "Tessaril");
    };
  }
  _reconnectTimer.setSingleShot(true);
  QObject::connect(&_reconnectTimer, &QTimer::timeout, this, [this] {
    if (_disposed) return;
    // Doubled first: an attempt that succeeds at once brings it back to 1.
    _reconnectDelay = std::clamp(_reconnectDelay * 2, 1, 10);
    [[maybe_unused]] auto attempt = connect();  // runs on; its outcome arms the next attempt
  });
}

ServiceIpc::~ServiceIpc() {
  dispose();
}

bool ServiceIpc::isConnected() const {
  return _socket && _socket->state() == QAbstractSocket::ConnectedState;
}

// Several attempts may run at once, since the timer and callers both start them. Each owns its
// socket until _adopt takes it over, and the first to finish wins; later ones drop theirs and
// still answer true. `self` guards against this object being destroyed during the wait.
QCoro::Task<bool> ServiceIpc::connect() {
  if (_disposed) co_return false;
  // Our choice where a connection is already open: keep it rather than open a second one.
  if (isConnected()) co_return true;

  const QPointer<ServiceIpc> self(this);
  auto socket = std::make_unique<QTcpSocket>();
  socket->setProxy(QNetworkProxy::NoProxy);  // loopback: a configured proxy must not intervene
  _connecting.push_back(socket.get());
  socket->connectToHost(_options.address, _options.port);

  // waitForConnected would sit out the whole time-out on a refused port; the state does not.
  const auto deadline = std::chrono::steady_clock::now() + _options.connectTimeout;
  QString failure;
  while (socket->state() != QAbstractSocket::ConnectedState) {
    if (socket->state() == QAbstractSocket::UnconnectedState) {
      failure = socket->errorString();
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      failure = QStringLiteral("Connection timed out");
      break;
    }
    // The state also changes on the way (host lookup, connecting), so each round waits only for
    // what is left of the one deadline.
    co_await qCoro(socket.get(), &QAbstractSocket::stateChanged, left);
    if (!self) co_return false;
  }
  std::erase(_connecting, socket.get());
  if (_disposed) co_return false;
  if (failure.isEmpty()) {
    // Needs an open connection for its local port, and runs before _adopt, so nothing is read from
    // or sent to a peer that fails the check.
    if (auto why = _options.notTheService(socket->localPort(), _options.port)) {
      failure = QString::fromStdString(*why);
    }
  }

  if (!failure.isEmpty()) {
    socket->abort();
    log(QStringLiteral("[IPC] Connect failed: ") + failure);
    // A failed attempt must not arm the timer while a parallel one holds an open connection.
    if (!isConnected()) _scheduleReconnect();
    co_return false;
  }
  if (isConnected()) co_return true;  // a parallel attempt won; its connection stays
  _adopt(socket.release());
  co_return true;
}

void ServiceIpc::_adopt(QTcpSocket* socket) {
  socket->setParent(this);
  _socket = socket;
  _reconnectDelay = 1;
  _reconnectTimer.stop();  // an attempt still armed has nothing left to do
  _lines = IpcLineSplitter();
  log(QStringLiteral("[IPC] Connected to service"));
  QObject::connect(socket, &QIODevice::readyRead, this, &ServiceIpc::_onReadyRead);
  QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
    if (_socket != socket) return;
    // Reads what arrived before the close. This can itself drop the socket, for instance on
    // malformed UTF-8, hence the second comparison before dropping it here.
    _onReadyRead();
    if (_socket == socket) _dropSocket(QStringLiteral("[IPC] Socket closed"));
  });
  QObject::connect(socket, &QAbstractSocket::errorOccurred, this,
                   [this, socket](QAbstractSocket::SocketError error) {
                     // The peer closing is the end of the stream, reported by `disconnected`.
                     if (_socket != socket || error == QAbstractSocket::RemoteHostClosedError) {
                       return;
                     }
                     _dropSocket(QStringLiteral("[IPC] Socket error: ") + socket->errorString());
                   });
  // Bytes or a close that came in while the connect was finishing raised no signal we heard.
  QMetaObject::invokeMethod(
      this,
      [this, socket] {
        if (_socket != socket) return;
        _onReadyRead();
        if (_socket == socket && socket->state() != QAbstractSocket::ConnectedState) {
          _dropSocket(QStringLiteral("[IPC] Socket closed"));
        }
      },
      Qt::QueuedConnection);
  emit connected();
}

void ServiceIpc::_onReadyRead() {
  QTcpSocket* const socket = _socket;
  if (!socket) return;
  const std::optional<QStringList> lines = _lines.feed(socket->readAll());
  if (!lines) {
    _dropSocket(_lines.tooLong()
                    ? QStringLiteral("[IPC] Socket error: a received line is longer than 1 MiB")
                    : QStringLiteral("[IPC] Socket error: malformed UTF-8 in the received data"));
    return;
  }
  // _onMessage only queues, so no slot runs until all lines of this read are in the inbox.
  for (const QString& line : *lines) _onMessage(line);
  _deliverInbox();
}

void ServiceIpc::_onMessage(const QString& line) {
  const IpcMessage message = parseIpcMessage(line);
  switch (message.kind) {
    case IpcMessage::Kind::blank:
      return;
    case IpcMessage::Kind::invalid:
      log(QStringLiteral("[IPC] Parse error: ") + message.problem);
      return;
    case IpcMessage::Kind::event:
      _inbox.push_back({Inbound::Kind::event, message.object, {}});
      return;
    case IpcMessage::Kind::response:
      _inbox.push_back({Inbound::Kind::response, message.object, message.id});
      return;
  }
}

// Delivers in order of arrival. When a response and then an event are queued, the response settles
// its request, delivery pauses, the sender's coroutine resumes, and only then does the queued call
// publish the event. Each entry leaves the queue before it is acted on, because a slot may call
// dispose(), which clears the inbox, or cause a nested delivery.
void ServiceIpc::_deliverInbox() {
  while (!_inbox.empty() && !_inboxPaused) {
    const Inbound next = std::move(_inbox.front());
    _inbox.pop_front();
    bool settled = false;
    switch (next.kind) {
      case Inbound::Kind::event:
        emit events(next.object);
        break;
      case Inbound::Kind::response: {
        const auto entry = _pending.find(next.id);
        // Late (timed out) or unknown: nobody waits for it.
        if (entry == _pending.end()) break;
        const auto pending = entry->second;
        _pending.erase(entry);
        pending->settle(next.object);
        settled = true;
        break;
      }
      case Inbound::Kind::connectionLost:
        // The loss event that follows is published before the failed waiters resume, so a
        // connect cut short ends showing its own failure rather than the loss's reason.
        _failAllPending(Failure::state(QStringLiteral("Connection lost")));
        break;
    }
    if (settled) {
      // Queued behind the waiters' resumptions, which the settling has just queued.
      _inboxPaused = true;
      QMetaObject::invokeMethod(
          this,
          [this] {
            _inboxPaused = false;
            _deliverInbox();
          },
          Qt::QueuedConnection);
    }
  }
}

QCoro::Task<Expected<QJsonObject>> ServiceIpc::sendCommand(Request request) {
  if (!_socket) co_return fail(Failure::state(QStringLiteral("Not connected to service")));
  const QString id = QString::number(_nextId++);
  request["id"] = id.toStdString();
  const auto pending = std::make_shared<detail::PendingRequest>();
  // Registered before the write, so a response or a lost connection finds the waiter however early
  // it comes.
  _pending[id] = pending;

  // Indent -1 keeps the JSON on one line, and line breaks inside strings are escaped, so the final
  // LF is the only one. Invalid UTF-8 is replaced instead of making dump throw.
  const QByteArray line = QByteArray::fromStdString(request.dump(
                              -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
                          '\n';
  if (_socket->write(line) != line.size()) {
    co_return fail(Failure::platform(_socket->errorString()));
  }
  _socket->flush();

  const QPointer<ServiceIpc> self(this);
  const QString type = requestType(request);
  // The flush may already have lost the connection and settled the request; waiting for a signal
  // that has passed would end in a time-out.
  if (!pending->result) {
    co_await qCoro(pending.get(), &detail::PendingRequest::settled, _options.responseTimeout);
  }
  if (!pending->result) {
    if (self) {
      const auto entry = self->_pending.find(id);
      // Only this request's own entry is removed; a response arriving later finds none and is
      // ignored.
      if (entry != self->_pending.end() && entry->second == pending) self->_pending.erase(entry);
    }
    co_return fail(Failure::timeout(QStringLiteral("Command timed out: ") + type));
  }
  co_return *pending->result;
}

QCoro::Task<Expected<QJsonObject>> ServiceIpc::vpnConnect(Request config, QString gateway,
                                                          QString serverIp,
                                                          ConnectOptions options) {
  Request request;
  request["type"] = "connect";
  request["config"] = std::move(config);
  request["server_ip"] = serverIp.toStdString();
  request["gateway"] = gateway.toStdString();
  // Each switch is written only when set; one that is off is simply absent from the request.
  if (options.autoReconnect) request[wire::kAutoReconnect] = true;
  if (options.blockIpv6) request[wire::kBlockIpv6] = true;
  if (options.killSwitch) request[wire::kKillSwitch] = true;
  co_return co_await sendCommand(std::move(request));
}

QCoro::Task<Expected<QJsonObject>> ServiceIpc::vpnDisconnect() {
  Request request;
  request["type"] = "disconnect";
  co_return co_await sendCommand(std::move(request));
}

QCoro::Task<Expected<QJsonObject>> ServiceIpc::vpnStatus() {
  Request request;
  request["type"] = "status";
  co_return co_await sendCommand(std::move(request));
}

QCoro::Task<Expected<QJsonObject>> ServiceIpc::vpnCapabilities() {
  Request request;
  request["type"] = wire::kCapabilitiesRequest;
  co_return co_await sendCommand(std::move(request));
}

void ServiceIpc::_dropSocket(const QString& logLine) {
  QTcpSocket* const socket = _socket;
  if (!socket) return;
  log(logLine);
  // Signals are cut first, so abort() cannot re-enter the handlers here. deleteLater is needed
  // because this often runs inside one of the socket's own signals.
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
  _socket = nullptr;
  _handleDisconnect();
}

void ServiceIpc::_handleDisconnect() {
  _socket = nullptr;
  // After whatever the connection delivered before it ended.
  _inbox.push_back({Inbound::Kind::connectionLost, {}, {}});
  _inbox.push_back({Inbound::Kind::event,
                    QJsonObject{{QStringLiteral("type"), QStringLiteral("stateChanged")},
                                {QStringLiteral("vpn_state"), QStringLiteral("disconnected")},
                                {QStringLiteral("reason"), QStringLiteral("service_disconnected")}},
                    {}});
  // While delivery is paused this returns at once, and the queued call delivers the loss later.
  _deliverInbox();
  _scheduleReconnect();
}

// The single timer is restarted, so failed attempts do not pile up. After an adopted connection is
// lost the wait is 1 unit; the timer doubles the factor before each attempt, so further failures
// wait 2, 4, 8, 10 and then 10 units.
void ServiceIpc::_scheduleReconnect() {
  if (_disposed) return;
  _reconnectTimer.stop();
  const auto delay = _options.reconnectUnit * _reconnectDelay;
  _reconnectTimer.start(delay);
  emit reconnectScheduled(delay);
}

void ServiceIpc::_failAllPending(const Failure& failure) {
  // The map is emptied first, so whatever the settling sets off cannot alter the one being walked.
  auto pending = std::exchange(_pending, {});
  for (auto& [id, request] : pending) request->settle(fail(failure));
}

void ServiceIpc::dispose() {
  if (_disposed) return;
  // Set first, so nothing ended below can arm the timer or adopt a socket again.
  _disposed = true;
  _reconnectTimer.stop();
  // Attempts still connecting end now instead of at their time-out.
  for (const auto& socket : std::exchange(_connecting, {})) {
    if (socket) socket->abort();
  }
  if (QTcpSocket* const socket = _socket) {
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    _socket = nullptr;
  }
  // Responses not yet delivered are discarded; their senders get the "Disposed" failure instead.
  _inbox.clear();
  _failAllPending(Failure::state(QStringLiteral("Disposed")));
  emit eventsClosed();
}

}  // namespace tessaril::app

#include "service_ipc.moc"
