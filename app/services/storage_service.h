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

  // A switch, stored as "true" or "false" under `key`; `fallback` while nothing is stored.
  struct Switch {
    QString key;
    bool fallback;
  };
  // "Reconnect automatically", "Block IPv6 while connected" (both on when absent), "Kill switch".
  static inline const Switch kAutoReconnect{QStringLiteral("auto_reconnect"), true};
  static inline const Switch kBlockIpv6{QStringLiteral("block_ipv6"), true};
  static inline const Switch kKillSwitch{QStringLiteral("kill_switch"), false};
  // The app's own, off when absent: "Close to notification area", "Start with Windows", "Connect
  // on start", and whether the notice that the app keeps running in the notification area was
  // shown.
  static inline const Switch kCloseToTray{QStringLiteral("close_to_tray"), false};
  static inline const Switch kStartWithWindows{QStringLiteral("start_with_windows"), false};
  static inline const Switch kConnectOnStart{QStringLiteral("connect_on_start"), false};
  static inline const Switch kTrayNoticeShown{QStringLiteral("tray_notice_shown"), false};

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

  // Any stored value other than "true" or "false" is a failure.
  QCoro::Task<Expected<bool>> loadSwitch(Switch setting);
  QCoro::Task<void> saveSwitch(Switch setting, bool on);

 private:
  QSettings& prefs();
  Expected<std::optional<QString>> _readText(const QString& key);
  Expected<QString> _readTextOr(const QString& key, const QString& fallback);
  void _writeText(const QString& key, const QString& value);

  StorageOptions _options;
  platform::DataProtection _protection;
  std::unique_ptr<QSettings> _prefs;
};

}  // namespace tessaril::app
