#pragma once

// The current user's persisted settings: profile, e-mail address, theme, language, the switches
// of the tunnel (reconnecting by itself, IPv6 blocking, kill switch) and of the app on the desktop.

#include <qcoro/qcorotask.h>

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

#include "models/failure.h"
#include "models/ss_profile.h"
#include "platform/qt/data_protection.h"

namespace tessaril::app {

struct StorageOptions {
  // Empty: the user's preference store (registry on Windows, an INI file elsewhere). Tests give
  // an INI file in a temporary directory.
  QString settingsFile;
  // Empty: the default per-user key file (used only off Windows).
  QString keyFile;
};

// The app's persisted settings of the current user. The profile's password is kept
// protected at rest; everything else as plain text.
class StorageService {
 public:
  static inline const QString kProfileKey = QStringLiteral("ss_profile");
  static inline const QString kEmailKey = QStringLiteral("user_email");
  static inline const QString kThemeModeKey = QStringLiteral("theme_mode");
  static inline const QString kLocaleKey = QStringLiteral("locale");
  static inline const QString kAutoReconnectKey = QStringLiteral("auto_reconnect");
  static inline const QString kBlockIpv6Key = QStringLiteral("block_ipv6");
  static inline const QString kKillSwitchKey = QStringLiteral("kill_switch");
  static inline const QString kCloseToTrayKey = QStringLiteral("close_to_tray");
  static inline const QString kStartWithWindowsKey = QStringLiteral("start_with_windows");
  static inline const QString kConnectOnStartKey = QStringLiteral("connect_on_start");
  static inline const QString kTrayNoticeShownKey = QStringLiteral("tray_notice_shown");

  explicit StorageService(StorageOptions options = {});
  ~StorageService();

  // nullopt when no profile is stored. A damaged entry is a failure and stays as it is.
  QCoro::Task<Expected<std::optional<SsProfile>>> loadProfile();
  QCoro::Task<Expected<void>> saveProfile(SsProfile profile);
  QCoro::Task<void> deleteProfile();

  QCoro::Task<Expected<std::optional<QString>>> loadEmail();
  QCoro::Task<void> saveEmail(QString email);

  // "light" when absent; returned as stored.
  QCoro::Task<Expected<QString>> loadThemeMode();
  QCoro::Task<void> saveThemeMode(QString mode);

  // "ja" when absent; returned as stored.
  QCoro::Task<Expected<QString>> loadLocale();
  QCoro::Task<void> saveLocale(QString code);

  // The switches, each stored as "true" or "false"; any other value is a failure.
  // "Reconnect automatically": true when absent.
  QCoro::Task<Expected<bool>> loadAutoReconnect();
  QCoro::Task<void> saveAutoReconnect(bool on);
  // "Block IPv6 while connected": true when absent.
  QCoro::Task<Expected<bool>> loadBlockIpv6();
  QCoro::Task<void> saveBlockIpv6(bool on);
  // "Kill switch": false when absent.
  QCoro::Task<Expected<bool>> loadKillSwitch();
  QCoro::Task<void> saveKillSwitch(bool on);
  // The app's own switches, each false when absent: "Close to notification area", "Start with
  // Windows", "Connect on start", and whether the notice that the app keeps running in the
  // notification area was shown.
  QCoro::Task<Expected<bool>> loadCloseToTray();
  QCoro::Task<void> saveCloseToTray(bool on);
  QCoro::Task<Expected<bool>> loadStartWithWindows();
  QCoro::Task<void> saveStartWithWindows(bool on);
  QCoro::Task<Expected<bool>> loadConnectOnStart();
  QCoro::Task<void> saveConnectOnStart(bool on);
  QCoro::Task<Expected<bool>> loadTrayNoticeShown();
  QCoro::Task<void> saveTrayNoticeShown(bool on);

 private:
  QSettings& prefs();
  Expected<std::optional<QString>> _readText(const QString& key);
  Expected<QString> _readTextOr(const QString& key, const QString& fallback);
  void _writeText(const QString& key, const QString& value);
  Expected<bool> _readSwitch(const QString& key, bool fallback);
  void _writeSwitch(const QString& key, bool on);

  StorageOptions _options;
  platform::DataProtection _protection;
  std::unique_ptr<QSettings> _prefs;
};

}  // namespace tessaril::app
