/*
 * Turns JSON into a profile and back, passing read failures on as values. Text goes through
 * readJson(), which parses it with Qt and then with nlohmann to see how each port was written;
 * objects go through fromObject(), which reads member by member and stops at the first failure.
 * Stored profiles and API entries share that path and differ in the name of the host member and
 * the source of the email. Reading checks only kinds and text; isValid() decides whether the
 * profile is complete.
 */
#include "models/ss_profile.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMetaType>
#include <QVariant>
#include <nlohmann/json.hpp>
#include <vector>

namespace tessaril::app {
namespace {

// A missing or null member gives the fallback, but an empty string is kept: "method": "" stays
// empty and makes isValid() false instead of becoming the default.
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

// Gives 0 for a missing or null member, which isValid() later turns down.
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

// An `email` of nullopt means the object holds the email; a set one, even to empty text, wins and
// the member is not read.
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
    : _serverIp(std::move(serverIp)),
      _port(port),
      _password(std::move(password)),
      _method(std::move(method)),
      _email(std::move(email)) {}

Expected<QJsonDocument> readJson(const QByteArray& text) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError) {
    return fail(Failure::general(QStringLiteral("invalid JSON: ") + error.errorString()));
  }
  // Qt keeps no trace of how a number was written; a reader that does tells the port's form.
  const auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  // An explicit stack in place of recursion visits nested values too, so
  // {"connections":[{"port":8388.0}]} fails while 8388 passes. The pointers refer into `json`,
  // which is const and outlives the loop.
  std::vector<const nlohmann::json*> open{&json};
  while (!open.empty()) {
    const nlohmann::json& value = *open.back();
    open.pop_back();
    if (value.is_object()) {
      const auto port = value.find("port");
      if (port != value.end() && port->is_number_float()) {
        return fail(Failure::general(QStringLiteral("port must be an integer")));
      }
    }
    if (value.is_structured()) {
      for (const auto& item : value) open.push_back(&item);
    }
  }
  return document;
}

Expected<SsProfile> SsProfile::fromJson(const QString& text) {
  const auto document = readJson(text.toUtf8());
  if (!document) return fail(document.error());
  if (!document->isObject()) {
    return fail(Failure::general(QStringLiteral("Invalid profile JSON: not an object")));
  }
  return fromJsonObject(document->object());
}

Expected<SsProfile> SsProfile::fromJsonObject(const QJsonObject& object) {
  return fromObject(object, QStringLiteral("serverIp"), std::nullopt);
}

Expected<SsProfile> SsProfile::fromApi(const QJsonObject& connection, const QString& email) {
  return fromObject(connection, QStringLiteral("ip"), email);
}

QString SsProfile::toJson() const {
  // The ordered variant keeps the members as inserted; plain nlohmann::json would sort them by
  // name.
  nlohmann::ordered_json json;
  json["serverIp"] = _serverIp.toStdString();
  json["port"] = _port;
  json["password"] = _password.toStdString();
  json["method"] = _method.toStdString();
  json["email"] = _email.toStdString();
  return QString::fromStdString(json.dump());
}

bool SsProfile::isValid() const {
  return !_serverIp.isEmpty() && _port > 0 && !_password.isEmpty() && !_method.isEmpty();
}

bool isProfileReady(const SsProfilePtr& profile) {
  // The pointer is tested first, so a null profile gives false without being dereferenced.
  return profile && profile->isValid();
}

}  // namespace tessaril::app
