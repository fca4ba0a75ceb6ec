#pragma once

#include <QJsonObject>
#include <QString>
#include <memory>

#include "models/failure.h"

namespace tessaril::app {

// The one Shadowsocks profile the app knows. Immutable; shared as SsProfilePtr, and a new
// object always counts as a new value (no value equality on purpose).
class SsProfile {
 public:
  static inline const QString kDefaultMethod = QStringLiteral("AES-256-CFB");

  SsProfile(QString serverIp, qint64 port, QString password, QString method, QString email);

  // Text must be a JSON object; members of the wrong kind fail, missing/null ones take defaults.
  static Expected<SsProfile> fromJson(const QString& text);
  // One "connections" entry of the subscription API; "ip" becomes serverIp, email is the argument.
  static Expected<SsProfile> fromApi(const QJsonObject& connection, const QString& email);

  // Compact JSON, members in the order serverIp, port, password, method, email.
  QString toJson() const;
  bool isValid() const;

  const QString& serverIp() const { return serverIp_; }
  qint64 port() const { return port_; }
  const QString& password() const { return password_; }
  const QString& method() const { return method_; }
  const QString& email() const { return email_; }

 private:
  QString serverIp_;
  qint64 port_;
  QString password_;
  QString method_;
  QString email_;
};

using SsProfilePtr = std::shared_ptr<const SsProfile>;

}  // namespace tessaril::app
