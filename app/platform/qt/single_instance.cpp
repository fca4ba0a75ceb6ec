#include "platform/qt/single_instance.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QLocalSocket>

#include "platform/desktop_session.h"

namespace tessaril::app::platform {
namespace {

const QByteArray kShow = QByteArrayLiteral("show\n");
const QByteArray kShown = QByteArrayLiteral("shown\n");
constexpr int kWaitMs = 2000;

}  // namespace

QString SingleInstance::defaultName() {
  const auto key = userSessionKey();
  // A user whose identity cannot be read still gets a socket only it can reach.
  const QByteArray identity = key ? QByteArray::fromStdString(*key) : QByteArrayLiteral("unknown");
  return QStringLiteral("tessaril-vpn-") +
         QString::fromLatin1(
             QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(32));
}

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), _name(std::move(name)) {
  _server.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&_server, &QLocalServer::newConnection, this, [this] { _answer(); });
}

SingleInstance::~SingleInstance() {
  _server.close();
}

bool SingleInstance::handOverOrListen() {
  if (_handOver()) return true;
  if (_server.listen(_name)) return false;
  // Nobody answered, so a socket that is there was left behind by an instance that crashed.
  if (_server.serverError() == QAbstractSocket::AddressInUseError) {
    if (_handOver()) return true;  // it started meanwhile
    QLocalServer::removeServer(_name);
    if (_server.listen(_name)) return false;
  }
  qWarning().noquote() << "Cannot listen for later launches:" << _server.errorString();
  return false;
}

bool SingleInstance::_handOver() {
  QLocalSocket socket;
  socket.connectToServer(_name);
  if (!socket.waitForConnected(kWaitMs)) return false;
  if (!localPeerIsThisUser(socket.socketDescriptor())) {
    // Nothing is said to it: this launch goes on as an app of its own.
    qWarning().noquote() << "Another user's program holds" << _name << "; not handing over";
    return false;
  }
  socket.write(kShow);
  if (!socket.waitForBytesWritten(kWaitMs)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(kWaitMs)) return false;
  }
  return socket.readLine() == kShown;
}

void SingleInstance::_answer() {
  while (QLocalSocket* socket = _server.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > 64) socket->disconnectFromServer();
        return;
      }
      if (socket->readLine() == kShow) {
        socket->write(kShown);
        socket->flush();
        emit activationRequested();
      }
      socket->disconnectFromServer();
    });
  }
}

}  // namespace tessaril::app::platform
