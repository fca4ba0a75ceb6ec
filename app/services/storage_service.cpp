#include "services/storage_service.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <nlohmann/json.hpp>

namespace tessaril::app {
namespace {

const QString kPasswordMember = QStringLiteral("password");

std::unique_ptr<QSettings> openStore(const QString& file) {
  if (!file.isEmpty()) return std::make_unique<QSettings>(file, QSettings::IniFormat);
#ifdef Q_OS_WIN
  const auto format = QSettings::NativeFormat;  // the registry of the current user
#else
  const auto format = QSettings::IniFormat;
#endif
  return std::make_unique<QSettings>(format, QSettings::UserScope, QStringLiteral("Tessaril"),
                                     QStringLiteral("Tessaril VPN"));
}

}  // namespace

StorageService::StorageService(StorageOptions options)
    : options_(std::move(options)), protection_(options_.keyFile) {}

StorageService::~StorageService() = default;

QSettings& StorageService::prefs() {
  if (!prefs_) prefs_ = openStore(options_.settingsFile);
  return *prefs_;
}

Expected<std::optional<QString>> StorageService::readText(const QString& key) {
  const QVariant value = prefs().value(key);
  if (!value.isValid()) return std::optional<QString>();
  if (value.typeId() != QMetaType::QString) {
    return fail(Failure::general(QStringLiteral("Stored value of ") + key +
                                 QStringLiteral(" is not text")));
  }
  return std::optional<QString>(value.toString());
}

Expected<QString> StorageService::readTextOr(const QString& key, const QString& fallback) {
  auto stored = readText(key);
  if (!stored) return fail(stored.error());
  return stored->value_or(fallback);
}

void StorageService::writeText(const QString& key, const QString& value) {
  prefs().setValue(key, value);
  // Written through at once; a write the store cannot complete keeps the in-memory value.
  prefs().sync();
}

Expected<QString> StorageService::protectedProfileJson(const SsProfile& profile) const {
  auto sealed = protection_.protect(profile.password().toUtf8());
  if (!sealed) return fail(sealed.error());
  // toJson stays the one writer of the profile's form; only the password member is swapped.
  auto json = nlohmann::ordered_json::parse(profile.toJson().toStdString());
  json[kPasswordMember.toStdString()] = sealed->toBase64().toStdString();
  return QString::fromStdString(json.dump());
}

QCoro::Task<Expected<std::optional<SsProfile>>> StorageService::loadProfile() {
  auto stored = readText(kProfileKey);
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return std::optional<SsProfile>();

  const auto document = readJson(stored->value().toUtf8());
  QJsonObject object = document ? document->object() : QJsonObject();
  bool legacy = false;
  if (const QJsonValue member = object.value(kPasswordMember); member.isString()) {
    const auto decoded = QByteArray::fromBase64Encoding(member.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    std::optional<QByteArray> plain;
    if (decoded) plain = protection_.unprotect(*decoded);
    if (plain) {
      object.insert(kPasswordMember, QString::fromUtf8(*plain));
    } else if (decoded && platform::DataProtection::isProtectedBlob(*decoded)) {
      // Protected for another user or under a lost key: no password to connect with. The
      // entry stays as it is; importing again replaces it.
      qDebug().noquote() << "[Storage] The stored password cannot be unprotected for this user";
      co_return std::optional<SsProfile>();
    } else {
      legacy = true;  // written in readable form by an earlier version
    }
  }
  // Read as an object, not written out and read again: writing would turn a port of 8388.0 or
  // 1e3 into a whole number that the reader then accepts. Text that is not a JSON object was
  // left untouched above; fromJson reports it.
  auto profile =
      object.isEmpty() ? SsProfile::fromJson(stored->value()) : SsProfile::fromJsonObject(object);
  if (!profile) co_return fail(profile.error());
  if (legacy) {
    if (auto saved = co_await saveProfile(*profile); !saved) {
      qDebug().noquote() << "[Storage] Cannot protect the stored password:"
                         << saved.error().displayText();
    }
  }
  co_return std::optional<SsProfile>(std::move(*profile));
}

QCoro::Task<Expected<void>> StorageService::saveProfile(SsProfile profile) {
  auto text = protectedProfileJson(profile);
  if (!text) co_return fail(text.error());
  writeText(kProfileKey, *text);
  co_return Expected<void>();
}

QCoro::Task<void> StorageService::deleteProfile() {
  prefs().remove(kProfileKey);
  prefs().sync();
  co_return;
}

QCoro::Task<Expected<std::optional<QString>>> StorageService::loadEmail() {
  co_return readText(kEmailKey);
}

QCoro::Task<void> StorageService::saveEmail(QString email) {
  writeText(kEmailKey, email);
  co_return;
}

QCoro::Task<Expected<QString>> StorageService::loadThemeMode() {
  co_return readTextOr(kThemeModeKey, QStringLiteral("light"));
}

QCoro::Task<void> StorageService::saveThemeMode(QString mode) {
  writeText(kThemeModeKey, mode);
  co_return;
}

QCoro::Task<Expected<QString>> StorageService::loadLocale() {
  co_return readTextOr(kLocaleKey, QStringLiteral("ja"));
}

QCoro::Task<void> StorageService::saveLocale(QString code) {
  writeText(kLocaleKey, code);
  co_return;
}

}  // namespace tessaril::app
