#pragma once

// The Shadowsocks connection profile: reading it from JSON (stored or from the subscription
// API), writing it back, and whether it is complete.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <memory>

#include "models/failure.h"

namespace tessaril::app {

// Reads JSON text (a stored profile, the subscription API's answer) as Qt does, except that a
// member "port" written with a fraction or an exponent (8388.0, 1e3) fails: Qt's reader turns
// those into whole numbers, which a port must be written as.
Expected<QJsonDocument> readJson(const QByteArray& text);

// The one Shadowsocks profile the app knows. Immutable; shared as SsProfilePtr, and a new
// object always counts as a new value (no value equality on purpose).
class SsProfile {
 public:
  static inline const QString kDefaultMethod = QStringLiteral("AES-256-CFB");

  SsProfile(QString serverIp, qint64 port, QString password, QString method, QString email);

  // Text must be a JSON object; members of the wrong kind fail, missing/null ones take defaults.
  static Expected<SsProfile> fromJson(const QString& text);
  // The same reading for the object that text holds.
  static Expected<SsProfile> fromJsonObject(const QJsonObject& object);
  // One "connections" entry of the subscription API; "ip" becomes serverIp, email is the argument.
  static Expected<SsProfile> fromApi(const QJsonObject& connection, const QString& email);

  // Compact JSON, members in the order serverIp, port, password, method, email.
  QString toJson() const;
  bool isValid() const;

  const QString& serverIp() const { return _serverIp; }
  qint64 port() const { return _port; }
  const QString& password() const { return _password; }
  const QString& method() const { return _method; }
  const QString& email() const { return _email; }

 private:
  QString _serverIp;
  qint64 _port;
  QString _password;
  QString _method;
  QString _email;
};

using SsProfilePtr = std::shared_ptr<const SsProfile>;

// Whether there is a profile to connect with: one is stored and it is valid.
bool isProfileReady(const SsProfilePtr& profile);

}  // namespace tessaril::app
