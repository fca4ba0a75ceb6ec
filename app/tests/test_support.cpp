/*
 * Plays the far side of the client in the test's own thread, so sockets move on only while a wait
 * pumps the event loop. TestServer takes connections through _hook, keeps the newest as its client
 * and cuts incoming bytes into lines. FakeProcessRunner records a call, then answers it from the
 * script.
 */
#include "test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace tessaril::app::testing {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
}

QCoro::Task<Expected<platform::ProcessResult>> FakeProcessRunner::run(QString program,
                                                                      QStringList arguments) {
  calls.append(Call{program, arguments});
  co_return _answer(calls.last());
}

TestServer::TestServer() {
  _server.listen(QHostAddress::LocalHost, 0);
  _hook();
}

void TestServer::_hook() {
  QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
      ++_accepted;
      _client = socket;
      // Half a line from the old connection must not run into the new one; lines and _accepted
      // carry on across connections.
      _buffer.clear();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        _buffer += socket->readAll();
        qsizetype end;
        // One read may bring several lines or a part of one; the rest stays in _buffer.
        while ((end = _buffer.indexOf('\n')) >= 0) {
          lines.append(_buffer.left(end));
          _buffer.remove(0, end + 1);
        }
      });
    }
  });
}

bool TestServer::listenAgain(quint16 port) {
  return _server.listen(QHostAddress::LocalHost, port);
}

bool TestServer::waitForLines(qsizetype count, std::chrono::milliseconds limit) {
  return waitUntil([&] { return lines.size() >= count; }, limit);
}

void TestServer::send(const QByteArray& bytes) {
  _client->write(bytes);
  _client->flush();
  // Give the client its own read for these bytes.
  QTest::qWait(20);
}

void TestServer::closeClient() {
  if (_client) _client->close();
}

quint16 closedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

}  // namespace tessaril::app::testing
