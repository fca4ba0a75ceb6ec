#pragma once

// One running app per user session: a later launch hands over to the first and ends.

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace tessaril::app::platform {

// The first instance listens on a local socket only its user can reach; a later one connects,
// asks it to come forward and ends.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // The socket name for this user and session, from `platform::userSessionKey()`.
  static QString defaultName();

  explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when another instance answered and took the request to come forward: this one should
  // end. Otherwise this instance listens from now on (a socket left by an instance that ended
  // without closing it is taken over) and returns false.
  bool handOverOrListen();

  bool isListening() const { return _server.isListening(); }

 signals:
  // A later launch asked this instance to show its window.
  void activationRequested();

 private:
  bool _handOver();
  void _answer();

  QString _name;
  QLocalServer _server;
};

}  // namespace tessaril::app::platform
