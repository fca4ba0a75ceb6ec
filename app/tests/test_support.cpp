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
  co_return answer_(calls.last());
}

TestServer::TestServer() {
  server_.listen(QHostAddress::LocalHost, 0);
  hook();
}

void TestServer::hook() {
  QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      ++accepted_;
      client_ = socket;
      buffer_.clear();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        buffer_ += socket->readAll();
        qsizetype end;
        while ((end = buffer_.indexOf('\n')) >= 0) {
          lines.append(buffer_.left(end));
          buffer_.remove(0, end + 1);
        }
      });
    }
  });
}

bool TestServer::listenAgain(quint16 port) {
  return server_.listen(QHostAddress::LocalHost, port);
}

bool TestServer::waitForLines(qsizetype count, std::chrono::milliseconds limit) {
  return waitUntil([&] { return lines.size() >= count; }, limit);
}

void TestServer::send(const QByteArray& bytes) {
  client_->write(bytes);
  client_->flush();
  // Give the client its own read for these bytes.
  QTest::qWait(20);
}

void TestServer::closeClient() {
  if (client_) client_->close();
}

quint16 closedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

}  // namespace tessaril::app::testing
