#pragma once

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
#include "services/vpn_service.h"

namespace tessaril::app {

enum class ThemeMode { light, dark };

class ProfileNotifier;

// Watchers connect to `changed`; `value()` reads. Setting the very same enum or boolean does not
// notify; every new record (a new shared object) does.

class ServiceReadyNotifier : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  bool value() const { return value_; }
  void set(bool ready);
 signals:
  void changed(bool ready);

 private:
  bool value_ = false;
};

class ConnectionNotifier : public QObject {
  Q_OBJECT
 public:
  ConnectionNotifier(VpnService& vpn, ProfileNotifier& profile, QObject* parent = nullptr);
  ~ConnectionNotifier() override;

  const VpnConnectionStatePtr& value() const { return value_; }

  // connected/connecting → disconnect; disconnected/disconnecting → connect with the current
  // profile when it is valid, else nothing. Never fails; does not wait for a running operation.
  QCoro::Task<void> toggleConnection();
  // Same status and duration, no error message; the controller's own state is untouched.
  void clearError();
  void dispose();

 signals:
  void changed(const tessaril::app::VpnConnectionStatePtr& state);

 private:
  void setValue(VpnConnectionStatePtr state);

  VpnService& vpn_;
  ProfileNotifier& profile_;
  VpnConnectionStatePtr value_;
  QMetaObject::Connection _sub;
};

class ProfileNotifier : public QObject {
  Q_OBJECT
 public:
  explicit ProfileNotifier(StorageService& storage, QObject* parent = nullptr);

  // nullptr = no profile.
  const SsProfilePtr& value() const { return value_; }

  // Stored first; the value changes only once the store has it.
  QCoro::Task<Expected<void>> save(SsProfile profile);
  QCoro::Task<void> deleteProfile();

 signals:
  void changed(const tessaril::app::SsProfilePtr& profile);

 private:
  QCoro::Task<void> _load();
  void setValue(SsProfilePtr profile);

  StorageService& storage_;
  SsProfilePtr value_;
};

class ThemeModeNotifier : public QObject {
  Q_OBJECT
 public:
  explicit ThemeModeNotifier(StorageService& storage, QObject* parent = nullptr);

  ThemeMode value() const { return value_; }
  // The new value is shown at once, then stored.
  QCoro::Task<void> toggle();

 signals:
  void changed(tessaril::app::ThemeMode mode);

 private:
  QCoro::Task<void> _load();
  void setValue(ThemeMode mode);

  StorageService& storage_;
  ThemeMode value_ = ThemeMode::light;
};

class LocaleNotifier : public QObject {
  Q_OBJECT
 public:
  explicit LocaleNotifier(StorageService& storage, QObject* parent = nullptr);

  // The language code: "ja", "en" or "zh" (or whatever was stored).
  const QString& value() const { return value_; }
  // Notifies even when the code is the current one, then stores it.
  QCoro::Task<void> setLocale(QString code);

 signals:
  void changed(const QString& languageCode);

 private:
  QCoro::Task<void> _load();

  StorageService& storage_;
  QString value_ = QStringLiteral("ja");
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
  ConnectionNotifier& connectionProvider();
  ProfileNotifier& profileProvider();
  ThemeModeNotifier& themeModeProvider();
  LocaleNotifier& localeProvider();

 private:
  ProviderOptions options_;
  std::unique_ptr<StorageService> storage_;
  std::unique_ptr<ServiceIpc> ipc_;
  std::unique_ptr<ServiceInstaller> installer_;
  std::unique_ptr<ServiceReadyNotifier> serviceReady_;
  std::unique_ptr<VpnService> vpn_;
  std::unique_ptr<ConnectionNotifier> connection_;
  std::unique_ptr<ProfileNotifier> profile_;
  std::unique_ptr<ThemeModeNotifier> themeMode_;
  std::unique_ptr<LocaleNotifier> locale_;
};

}  // namespace tessaril::app

Q_DECLARE_METATYPE(tessaril::app::VpnConnectionStatePtr)
Q_DECLARE_METATYPE(tessaril::app::SsProfilePtr)
