#include "services/storage_service.h"

#include <QDebug>

#include "services/profile_record.h"

namespace tessaril::app {
namespace {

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
    : _options(std::move(options)), _protection(_options.keyFile) {}

StorageService::~StorageService() = default;

QSettings& StorageService::prefs() {
  if (!_prefs) _prefs = openStore(_options.settingsFile);
  return *_prefs;
}

Expected<std::optional<QString>> StorageService::_readText(const QString& key) {
  const QVariant value = prefs().value(key);
  if (!value.isValid()) return std::optional<QString>();
  if (value.typeId() != QMetaType::QString) {
    return fail(Failure::general(QStringLiteral("Stored value of ") + key +
                                 QStringLiteral(" is not text")));
  }
  return std::optional<QString>(value.toString());
}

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
  if (!*record) {
    qDebug().noquote() << "[Storage] The stored password cannot be unprotected for this user";
    co_return std::optional<SsProfile>();
  }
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

Expected<bool> StorageService::_readSwitch(const QString& key, bool fallback) {
  const auto stored = _readTextOr(key, fallback ? QStringLiteral("true") : QStringLiteral("false"));
  if (!stored) return fail(stored.error());
  if (*stored == QLatin1String("true")) return true;
  if (*stored == QLatin1String("false")) return false;
  return fail(Failure::general(QStringLiteral("Stored value of ") + key +
                               QStringLiteral(" is neither true nor false")));
}

void StorageService::_writeSwitch(const QString& key, bool on) {
  _writeText(key, on ? QStringLiteral("true") : QStringLiteral("false"));
}

QCoro::Task<Expected<bool>> StorageService::loadAutoReconnect() {
  co_return _readSwitch(kAutoReconnectKey, true);
}

QCoro::Task<void> StorageService::saveAutoReconnect(bool on) {
  _writeSwitch(kAutoReconnectKey, on);
  co_return;
}

QCoro::Task<Expected<bool>> StorageService::loadBlockIpv6() {
  co_return _readSwitch(kBlockIpv6Key, true);
}

QCoro::Task<void> StorageService::saveBlockIpv6(bool on) {
  _writeSwitch(kBlockIpv6Key, on);
  co_return;
}

QCoro::Task<Expected<bool>> StorageService::loadKillSwitch() {
  co_return _readSwitch(kKillSwitchKey, false);
}

QCoro::Task<void> StorageService::saveKillSwitch(bool on) {
  _writeSwitch(kKillSwitchKey, on);
  co_return;
}

QCoro::Task<Expected<bool>> StorageService::loadCloseToTray() {
  co_return _readSwitch(kCloseToTrayKey, false);
}

QCoro::Task<void> StorageService::saveCloseToTray(bool on) {
  _writeSwitch(kCloseToTrayKey, on);
  co_return;
}

QCoro::Task<Expected<bool>> StorageService::loadStartWithWindows() {
  co_return _readSwitch(kStartWithWindowsKey, false);
}

QCoro::Task<void> StorageService::saveStartWithWindows(bool on) {
  _writeSwitch(kStartWithWindowsKey, on);
  co_return;
}

QCoro::Task<Expected<bool>> StorageService::loadConnectOnStart() {
  co_return _readSwitch(kConnectOnStartKey, false);
}

QCoro::Task<void> StorageService::saveConnectOnStart(bool on) {
  _writeSwitch(kConnectOnStartKey, on);
  co_return;
}

QCoro::Task<Expected<bool>> StorageService::loadTrayNoticeShown() {
  co_return _readSwitch(kTrayNoticeShownKey, false);
}

QCoro::Task<void> StorageService::saveTrayNoticeShown(bool on) {
  _writeSwitch(kTrayNoticeShownKey, on);
  co_return;
}

}  // namespace tessaril::app
