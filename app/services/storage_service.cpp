/*
 * Keeps the user's settings as text in one QSettings store that is opened on first use. Loads go
 * through _readText, which tells an absent key from a value of the wrong type, and saves go
 * through _writeText, which sets and syncs. The profile also passes through readProfileRecord or
 * writeProfileRecord, which work with the shared _protection.
 */
#include "services/storage_service.h"

#include <QDebug>

#include "services/profile_record.h"

namespace tessaril::app {
namespace {

// A named file is opened as INI on any platform; the platform's own store is used only when the
// name is empty.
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

// The key file is read from _options because the parameter has already been moved from; this needs
// _options to stay declared before _protection.
StorageService::StorageService(StorageOptions options)
    : _options(std::move(options)), _protection(_options.keyFile) {}

StorageService::~StorageService() = default;

QSettings& StorageService::prefs() {
  if (!_prefs) _prefs = openStore(_options.settingsFile);
  return *_prefs;
}

// Three outcomes: a failure for a value that is not text, an empty optional for an absent key,
// otherwise the text. A stored empty string counts as present.
Expected<std::optional<QString>> StorageService::_readText(const QString& key) {
  const QVariant value = prefs().value(key);
  if (!value.isValid()) return std::optional<QString>();
  // QVariant would convert other types without complaint. An INI entry edited by hand to an
  // unquoted a, b is read as a string list and fails here.
  if (value.typeId() != QMetaType::QString) {
    return fail(Failure::general(QStringLiteral("Stored value of ") + key +
                                 QStringLiteral(" is not text")));
  }
  return std::optional<QString>(value.toString());
}

// The fallback stands in for an absent key only; a value of the wrong type still fails.
Expected<QString> StorageService::_readTextOr(const QString& key, const QString& fallback) {
  auto stored = _readText(key);
  if (!stored) return fail(stored.error());
  return stored->value_or(fallback);
}

void StorageService::_writeText(const QString& key, const QString& value) {
  prefs().setValue(key, value);
  // Written through at once; a write the store cannot complete keeps the in-memory value.
  prefs().sync();
}

QCoro::Task<Expected<std::optional<SsProfile>>> StorageService::loadProfile() {
  auto stored = _readText(kProfileKey);
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return std::optional<SsProfile>();
  auto record = readProfileRecord(**stored, _protection);
  if (!record) co_return fail(record.error());
  // A password that cannot be unprotected is reported like an absent profile, and the stored entry
  // is left in place.
  if (!*record) {
    qDebug().noquote() << "[Storage] The stored password cannot be unprotected for this user";
    co_return std::optional<SsProfile>();
  }
  // A legacy record is saved again so that its password becomes protected. If that fails, the
  // profile is still returned; saveProfile gets a copy, so the original can be moved out below.
  if ((*record)->legacy) {
    if (auto saved = co_await saveProfile((*record)->profile); !saved) {
      qDebug().noquote() << "[Storage] Cannot protect the stored password:"
                         << saved.error().displayText();
    }
  }
  co_return std::optional<SsProfile>(std::move((*record)->profile));
}

QCoro::Task<Expected<void>> StorageService::saveProfile(SsProfile profile) {
  auto text = writeProfileRecord(profile, _protection);
  // Nothing has been written yet, so a failure here leaves the earlier entry as it was.
  if (!text) co_return fail(text.error());
  _writeText(kProfileKey, *text);
  co_return Expected<void>();
}

QCoro::Task<void> StorageService::deleteProfile() {
  prefs().remove(kProfileKey);
  prefs().sync();
  co_return;
}

QCoro::Task<Expected<std::optional<QString>>> StorageService::loadEmail() {
  co_return _readText(kEmailKey);
}

QCoro::Task<void> StorageService::saveEmail(QString email) {
  _writeText(kEmailKey, email);
  co_return;
}

QCoro::Task<Expected<QString>> StorageService::loadThemeMode() {
  co_return _readTextOr(kThemeModeKey, QStringLiteral("light"));
}

QCoro::Task<void> StorageService::saveThemeMode(QString mode) {
  _writeText(kThemeModeKey, mode);
  co_return;
}

QCoro::Task<Expected<QString>> StorageService::loadLocale() {
  co_return _readTextOr(kLocaleKey, QStringLiteral("ja"));
}

QCoro::Task<void> StorageService::saveLocale(QString code) {
  _writeText(kLocaleKey, code);
  co_return;
}

QCoro::Task<Expected<bool>> StorageService::loadSwitch(Switch setting) {
  // The fallback becomes text so that absent and stored values take the same path: kBlockIpv6 with
  // nothing stored gives "true" and then true. The comparison is case-sensitive, so "True" ends in
  // the failure.
  const auto stored =
      _readTextOr(setting.key, setting.fallback ? QStringLiteral("true") : QStringLiteral("false"));
  if (!stored) co_return fail(stored.error());
  if (*stored == QLatin1String("true")) co_return true;
  if (*stored == QLatin1String("false")) co_return false;
  co_return fail(Failure::general(QStringLiteral("Stored value of ") + setting.key +
                                  QStringLiteral(" is neither true nor false")));
}

QCoro::Task<void> StorageService::saveSwitch(Switch setting, bool on) {
  _writeText(setting.key, on ? QStringLiteral("true") : QStringLiteral("false"));
  co_return;
}

}  // namespace tessaril::app
