#include "services/profile_record.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <nlohmann/json.hpp>

namespace tessaril::app {
namespace {

const QString kPasswordMember = QStringLiteral("password");

}  // namespace

Expected<ProfileRecord> readProfileRecord(const QString& stored,
                                          const platform::DataProtection& protection) {
  QJsonObject object = QJsonDocument::fromJson(stored.toUtf8()).object();
  bool legacy = false;
  if (const QJsonValue member = object.value(kPasswordMember); member.isString()) {
    const auto decoded = QByteArray::fromBase64Encoding(member.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    std::optional<QByteArray> plain;
    if (decoded) plain = protection.unprotect(*decoded);
    if (plain) {
      object.insert(kPasswordMember, QString::fromUtf8(*plain));
    } else {
      legacy = true;  // written in readable form by an earlier version
    }
  }
  // Text that is not a JSON object was left untouched above; fromJson reports it.
  const QString text =
      object.isEmpty() ? stored
                       : QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
  auto profile = SsProfile::fromJson(text);
  if (!profile) return fail(profile.error());
  return ProfileRecord{std::move(*profile), legacy};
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
