#include "models/ss_profile.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMetaType>
#include <QVariant>
#include <nlohmann/json.hpp>

namespace tessaril::app {
namespace {

Expected<QString> textMember(const QJsonObject& object, const QString& key, QString fallback) {
  const QJsonValue value = object.value(key);
  if (value.isUndefined() || value.isNull()) return fallback;
  if (!value.isString()) return fail(Failure::general(key + QStringLiteral(" must be a string")));
  // JSON may escape half a surrogate pair, which has no UTF-8 form: stored or sent to the
  // service, the text would come back changed.
  QString text = value.toString();
  if (!text.isValidUtf16()) {
    return fail(Failure::general(key + QStringLiteral(" must be valid Unicode text")));
  }
  return text;
}

Expected<qint64> integerMember(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  if (value.isUndefined() || value.isNull()) return 0;
  // Qt keeps whole JSON numbers as 64-bit integers and everything with a fraction or exponent as
  // a double; only the former is a port.
  if (value.isDouble() && value.toVariant().typeId() == QMetaType::LongLong) {
    return value.toInteger();
  }
  return fail(Failure::general(key + QStringLiteral(" must be an integer")));
}

Expected<SsProfile> fromObject(const QJsonObject& object, const QString& hostKey,
                               std::optional<QString> email) {
  auto serverIp = textMember(object, hostKey, {});
  if (!serverIp) return fail(serverIp.error());
  auto port = integerMember(object, QStringLiteral("port"));
  if (!port) return fail(port.error());
  auto password = textMember(object, QStringLiteral("password"), {});
  if (!password) return fail(password.error());
  auto method = textMember(object, QStringLiteral("method"), SsProfile::kDefaultMethod);
  if (!method) return fail(method.error());
  if (!email) {
    auto stored = textMember(object, QStringLiteral("email"), {});
    if (!stored) return fail(stored.error());
    email = *stored;
  }
  return SsProfile(*serverIp, *port, *password, *method, *email);
}

}  // namespace

SsProfile::SsProfile(QString serverIp, qint64 port, QString password, QString method, QString email)
    : serverIp_(std::move(serverIp)),
      port_(port),
      password_(std::move(password)),
      method_(std::move(method)),
      email_(std::move(email)) {}

Expected<SsProfile> SsProfile::fromJson(const QString& text) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError) {
    return fail(Failure::general(QStringLiteral("Invalid profile JSON: ") + error.errorString()));
  }
  if (!document.isObject()) {
    return fail(Failure::general(QStringLiteral("Invalid profile JSON: not an object")));
  }
  return fromObject(document.object(), QStringLiteral("serverIp"), std::nullopt);
}

Expected<SsProfile> SsProfile::fromApi(const QJsonObject& connection, const QString& email) {
  return fromObject(connection, QStringLiteral("ip"), email);
}

QString SsProfile::toJson() const {
  nlohmann::ordered_json json;
  json["serverIp"] = serverIp_.toStdString();
  json["port"] = port_;
  json["password"] = password_.toStdString();
  json["method"] = method_.toStdString();
  json["email"] = email_.toStdString();
  return QString::fromStdString(json.dump());
}

bool SsProfile::isValid() const {
  return !serverIp_.isEmpty() && port_ > 0 && !password_.isEmpty() && !method_.isEmpty();
}

}  // namespace tessaril::app
