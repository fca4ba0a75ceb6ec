#pragma once

// The state holders the screens watch (service ready, connection, profile, theme, language, the
// tunnel's switches) and the root scope that owns them and the services.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <memory>

#include "models/failure.h"
#include "models/ss_profile.h"
#include "models/vpn_connection_state.h"
#include "services/service_installer.h"
#include "services/service_ipc.h"
#include "services/storage_service.h"
#include "services/traffic_meter.h"
#include "services/vpn_service.h"

namespace tessaril::app {

enum class ThemeMode { light, dark };

class ProfileNotifier;
class SwitchNotifier;

// Watchers connect to `changed`; `value()` reads. Setting the very same enum or boolean does not
// notify; every new record (a new shared object) does.

class ServiceReadyNotifier : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  bool value() const { return _value; }
  void set(bool ready);
 signals:
  void changed(bool ready);

 private:
  bool _value = false;
};

// What a click on the connection button does in `status`: ends the tunnel while it is up or coming
// up, else starts it; nothing without a ready profile (the button does not act then).
enum class ConnectionAction { none, connect, disconnect };
ConnectionAction connectionAction(VpnStatus status, bool profileReady);

class ConnectionNotifier : public QObject {
  Q_OBJECT
 public:
  // The switches whose values a connect asks for.
  struct Switches {
    SwitchNotifier& autoReconnect;
    SwitchNotifier& blockIpv6;
    SwitchNotifier& killSwitch;
  };

  ConnectionNotifier(VpnService& vpn, ProfileNotifier& profile, Switches switches,
                     QObject* parent = nullptr);
  ~ConnectionNotifier() override;

  const VpnConnectionStatePtr& value() const { return _value; }

  // connected/connecting → disconnect; disconnected/disconnecting → connect with the current
  // profile when it is valid (asking for what the switches say), else nothing. Never fails; does
  // not wait for a running operation.
  QCoro::Task<void> toggleConnection();
  // Same status and duration, no error message; the controller's own state is untouched.
  void clearError();
  void dispose();

 signals:
  void changed(const tessaril::app::VpnConnectionStatePtr& state);

 private:
  void _setValue(VpnConnectionStatePtr state);

  VpnService& _vpn;
  ProfileNotifier& _profile;
  Switches _switches;
  VpnConnectionStatePtr _value;
  QMetaObject::Connection _sub;
};

class ProfileNotifier : public QObject {
  Q_OBJECT
 public:
  explicit ProfileNotifier(StorageService& storage, QObject* parent = nullptr);

  // nullptr = no profile.
  const SsProfilePtr& value() const { return _value; }

  // Stored first; the value changes only once the store has it.
  QCoro::Task<Expected<void>> save(SsProfile profile);
  QCoro::Task<void> deleteProfile();

 signals:
  void changed(const tessaril::app::SsProfilePtr& profile);

 private:
  QCoro::Task<void> _load();
  void _setValue(SsProfilePtr profile);

  StorageService& _storage;
  SsProfilePtr _value;
};

class ThemeModeNotifier : public QObject {
  Q_OBJECT
 public:
  explicit ThemeModeNotifier(StorageService& storage, QObject* parent = nullptr);

  ThemeMode value() const { return _value; }
  // The new value is shown at once, then stored.
  QCoro::Task<void> toggle();

 signals:
  void changed(tessaril::app::ThemeMode mode);

 private:
  QCoro::Task<void> _load();
  void _setValue(ThemeMode mode);

  StorageService& _storage;
  ThemeMode _value = ThemeMode::light;
};

class LocaleNotifier : public QObject {
  Q_OBJECT
 public:
  explicit LocaleNotifier(StorageService& storage, QObject* parent = nullptr);

  // The language code: "ja", "en" or "zh" (or whatever was stored).
  const QString& value() const { return _value; }
  // Notifies even when the code is the current one, then stores it.
  QCoro::Task<void> setLocale(QString code);

 signals:
  void changed(const QString& languageCode);

 private:
  QCoro::Task<void> _load();

  StorageService& _storage;
  QString _value = QStringLiteral("ja");
};

// One on/off setting of the tunnel, stored per user: "Reconnect automatically" (whether a connect
// asks the service to repair the tunnel instead of dropping it; on until turned off), "Block IPv6
// while connected" (on until turned off) and "Kill switch" (off until turned on).
class SwitchNotifier : public QObject {
  Q_OBJECT
 public:
  // Where the setting is stored, and its value until the stored one is read.
  struct Setting {
    StorageService::Switch stored;  // its fallback is the value until the stored one is read
    const char* what;               // for the log line of a value that cannot be read
  };
  static const Setting kAutoReconnect;
  static const Setting kBlockIpv6;
  static const Setting kKillSwitch;
  // The app's own: "Close to notification area", "Start with Windows", "Connect on start", and
  // whether the notice about running on in the notification area was shown; all off until set.
  static const Setting kCloseToTray;
  static const Setting kStartWithWindows;
  static const Setting kConnectOnStart;
  static const Setting kTrayNoticeShown;

  SwitchNotifier(StorageService& storage, const Setting& setting, QObject* parent = nullptr);

  bool value() const { return _value; }
  // The new value is shown at once, then stored.
  QCoro::Task<void> set(bool on);

 signals:
  void changed(bool on);

 private:
  QCoro::Task<void> _load();
  void _setValue(bool on);

  StorageService& _storage;
  const Setting& _setting;
  bool _value;
};

struct ProviderOptions {
  StorageOptions storage;
  ServiceIpcOptions ipc;
  ServiceInstallerOptions installer;
  VpnServiceOptions vpn;
};

// The root scope: owns one of each service and holder, each made on first use, and disposes them
// in dependency order when it ends. Accessors never return null.
class ProviderScope : public QObject {
  Q_OBJECT
 public:
  explicit ProviderScope(ProviderOptions options = {}, QObject* parent = nullptr);
  ~ProviderScope() override;

  StorageService& storageProvider();
  ServiceIpc& serviceIpcProvider();
  ServiceInstaller& serviceInstallerProvider();
  ServiceReadyNotifier& serviceReadyProvider();
  VpnService& vpnServiceProvider();
  TrafficMeter& trafficMeterProvider();
  ConnectionNotifier& connectionProvider();
  ProfileNotifier& profileProvider();
  ThemeModeNotifier& themeModeProvider();
  LocaleNotifier& localeProvider();
  SwitchNotifier& autoReconnectProvider();
  SwitchNotifier& blockIpv6Provider();
  SwitchNotifier& killSwitchProvider();
  SwitchNotifier& closeToTrayProvider();
  SwitchNotifier& startWithWindowsProvider();
  SwitchNotifier& connectOnStartProvider();
  SwitchNotifier& trayNoticeShownProvider();

 private:
  ProviderOptions _options;
  std::unique_ptr<StorageService> _storage;
  std::unique_ptr<ServiceIpc> _ipc;
  std::unique_ptr<ServiceInstaller> _installer;
  std::unique_ptr<ServiceReadyNotifier> _serviceReady;
  std::unique_ptr<VpnService> _vpn;
  std::unique_ptr<TrafficMeter> _trafficMeter;
  std::unique_ptr<ConnectionNotifier> _connection;
  std::unique_ptr<ProfileNotifier> _profile;
  std::unique_ptr<ThemeModeNotifier> _themeMode;
  std::unique_ptr<LocaleNotifier> _locale;
  // The switch in `slot`, made on first use.
  SwitchNotifier& _switch(std::unique_ptr<SwitchNotifier>& slot,
                          const SwitchNotifier::Setting& setting);
  std::unique_ptr<SwitchNotifier> _autoReconnect;
  std::unique_ptr<SwitchNotifier> _blockIpv6;
  std::unique_ptr<SwitchNotifier> _killSwitch;
  std::unique_ptr<SwitchNotifier> _closeToTray;
  std::unique_ptr<SwitchNotifier> _startWithWindows;
  std::unique_ptr<SwitchNotifier> _connectOnStart;
  std::unique_ptr<SwitchNotifier> _trayNoticeShown;
};

}  // namespace tessaril::app

Q_DECLARE_METATYPE(tessaril::app::VpnConnectionStatePtr)
Q_DECLARE_METATYPE(tessaril::app::SsProfilePtr)
