#include "services/profile_record.h"

#include <QJsonObject>
#include <QJsonValue>
#include <nlohmann/json.hpp>

namespace tessaril::app {
namespace {

const QString kPasswordMember = QStringLiteral("password");

}  // namespace

Expected<std::optional<ProfileRecord>> readProfileRecord(
    const QString& stored, const platform::DataProtection& protection) {
  const auto document = readJson(stored.toUtf8());
  QJsonObject object = document ? document->object() : QJsonObject();
  bool legacy = false;
  if (const QJsonValue member = object.value(kPasswordMember); member.isString()) {
    const auto decoded = QByteArray::fromBase64Encoding(member.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    std::optional<QByteArray> plain;
    if (decoded) plain = protection.unprotect(*decoded);
    if (plain) {
      object.insert(kPasswordMember, QString::fromUtf8(*plain));
    } else if (decoded && platform::DataProtection::isProtectedBlob(*decoded)) {
      return std::optional<ProfileRecord>();
    } else {
      legacy = true;  // written in readable form by an earlier version
    }
  }
  // Read as an object, not written out and read again: writing would turn a port of 8388.0 or
  // 1e3 into a whole number that the reader then accepts. Text that is not a JSON object was
  // left untouched above; fromJson reports it.
  auto profile = object.isEmpty() ? SsProfile::fromJson(stored) : SsProfile::fromJsonObject(object);
  if (!profile) return fail(profile.error());
  return std::optional<ProfileRecord>(ProfileRecord{std::move(*profile), legacy});
}

Expected<QString> writeProfileRecord(const SsProfile& profile,
                                     const platform::DataProtection& protection) {
  auto sealed = protection.protect(profile.password().toUtf8());
  if (!sealed) return fail(sealed.error());
  // toJson stays the one writer of the profile's form; only the password member is swapped.
  auto json = nlohmann::ordered_json::parse(profile.toJson().toStdString());
  json[kPasswordMember.toStdString()] = sealed->toBase64().toStdString();
  return QString::fromStdString(json.dump());
}

}  // namespace tessaril::app
