#pragma once

// The control channel client: the app's one connection to the service.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/control_protocol.h"
#include "models/connect_options.h"
#include "models/failure.h"
#include "services/ipc_lines.h"

class QTcpSocket;

namespace tessaril::app {

struct ServiceIpcOptions {
  QHostAddress address = QHostAddress::LocalHost;
  quint16 port = kControlPort;
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds responseTimeout{60000};
  // Reconnect waits are 1, 2, 4, 8, 10, 10, … times this unit.
  std::chrono::milliseconds reconnectUnit{1000};
  // Why the connection just opened from `localPort` does not reach the service itself; nothing
  // when it does. Asked before anything is sent: a connection that fails it counts as not made.
  std::function<std::optional<std::string>(quint16 localPort, quint16 port)> notTheService;
};

namespace detail {
class PendingRequest;
}

// The app's one connection to the service's control channel: JSON lines over loopback TCP,
// responses paired with requests by id, everything else published on `events`, and reconnects
// by itself with a growing delay until disposed.
class ServiceIpc : public QObject {
  Q_OBJECT

 public:
  // Requests keep their member order on the wire.
  using Request = nlohmann::ordered_json;

  explicit ServiceIpc(ServiceIpcOptions options = {}, QObject* parent = nullptr);
  ~ServiceIpc() override;

  // true when a connection is open afterwards (an open one is kept as it is); false when the
  // attempt failed (a reconnect is then armed) or the client is disposed.
  QCoro::Task<bool> connect();
  bool isConnected() const;

  // Adds "id" to the request, sends it and waits for the response with that id.
  QCoro::Task<Expected<QJsonObject>> sendCommand(Request request);
  // The optional members ("auto_reconnect", "block_ipv6", "kill_switch") go out only when asked
  // for: a request without them is the one older services know.
  QCoro::Task<Expected<QJsonObject>> vpnConnect(Request config, QString gateway, QString serverIp,
                                                ConnectOptions options = {});
  QCoro::Task<Expected<QJsonObject>> vpnDisconnect();
  QCoro::Task<Expected<QJsonObject>> vpnStatus();
  QCoro::Task<Expected<QJsonObject>> vpnCapabilities();

  // Ends the client for good: no reconnects, waiting requests fail with "Disposed", `eventsClosed`.
  void dispose();

 signals:
  // A connection to the service has just been made (the first or a reconnect).
  void connected();
  // Every received object that is not a response, and the synthetic loss event.
  void events(const QJsonObject& event);
  void eventsClosed();
  // Diagnostics and tests: a reconnect attempt was armed with this wait.
  void reconnectScheduled(std::chrono::milliseconds delay);

 private:
  void _adopt(QTcpSocket* socket);
  void _onReadyRead();
  void _onMessage(const QString& line);
  void _deliverInbox();
  void _dropSocket(const QString& logLine);
  void _handleDisconnect();
  void _scheduleReconnect();
  void _failAllPending(const Failure& failure);

  ServiceIpcOptions _options;
  QPointer<QTcpSocket> _socket;
  std::vector<QPointer<QTcpSocket>> _connecting;
  quint64 _nextId = 1;
  bool _disposed = false;
  QTimer _reconnectTimer;
  int _reconnectDelay = 1;
  std::map<QString, std::shared_ptr<detail::PendingRequest>> _pending;
  // What arrived, in arrival order: events, responses and the loss of the connection. A waiter
  // resumes on a later turn of the event loop than its response is settled, so delivery pauses
  // after each settled response until the waiter has run.
  struct Inbound {
    enum class Kind { event, response, connectionLost } kind;
    QJsonObject object;
    QString id;  // a response's
  };
  std::deque<Inbound> _inbox;
  bool _inboxPaused = false;
  IpcLineSplitter _lines;
};

}  // namespace tessaril::app
