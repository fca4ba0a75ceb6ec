#pragma once

// What the core tests share: waiting on the event loop, a scripted process runner, local stand-ins
// for the service.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <chrono>
#include <functional>

#include "platform/qt/process_runner.h"

namespace tessaril::app::testing {

using namespace std::chrono_literals;

// Pumps the event loop until the condition holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s);

// Answers each started program from a script and records what was started.
class FakeProcessRunner final : public platform::ProcessRunner {
 public:
  struct Call {
    QString program;
    QStringList arguments;
  };
  using Answer = std::function<Expected<platform::ProcessResult>(const Call&)>;

  explicit FakeProcessRunner(Answer answer) : _answer(std::move(answer)) {}
  QCoro::Task<Expected<platform::ProcessResult>> run(QString program,
                                                     QStringList arguments) override;

  QList<Call> calls;

 private:
  Answer _answer;
};

// A loopback control server for client tests: records received lines, sends raw bytes.
class TestServer {
 public:
  TestServer();
  quint16 port() const { return _server.serverPort(); }
  int connectionCount() const { return _accepted; }
  QTcpSocket* client() const { return _client; }
  bool waitForLines(qsizetype count, std::chrono::milliseconds limit = 5s);
  void send(const QByteArray& bytes);  // written and flushed to the newest connection
  void closeClient();
  void stopListening() { _server.close(); }
  bool listenAgain(quint16 port);

  QList<QByteArray> lines;

 private:
  void _hook();

  QTcpServer _server;
  QPointer<QTcpSocket> _client;
  QByteArray _buffer;
  int _accepted = 0;
};

// A loopback port with nothing listening on it.
quint16 closedPort();

}  // namespace tessaril::app::testing
