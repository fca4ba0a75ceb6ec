#include "providers/providers.h"

#include <qcoro/qcorotimer.h>

#include <QDebug>
#include <QPointer>

namespace tessaril::app {
namespace {

// What a holder shows from the store. The store answers at once; holders still show their
// initial value until the event loop's next turn, as watchers built at start expect. Loads run
// unawaited, so what they cannot read is reported like any uncaught failure. nullopt when there
// is nothing to show or the holder has gone meanwhile.
template <class T>
QCoro::Task<std::optional<T>> loadStored(QPointer<QObject> holder, StorageService* storage,
                                         QCoro::Task<Expected<T>> (StorageService::*load)(),
                                         const char* what) {
  co_await QCoro::sleepFor(std::chrono::milliseconds::zero());
  if (!holder) co_return std::nullopt;
  auto loaded = co_await (storage->*load)();
  if (!holder) co_return std::nullopt;
  if (!loaded) {
    qWarning().noquote() << "Uncaught failure while loading" << what << ":"
                         << loaded.error().displayText();
    co_return std::nullopt;
  }
  co_return std::move(*loaded);
}

}  // namespace

void ServiceReadyNotifier::set(bool ready) {
  if (ready == value_) return;
  value_ = ready;
  emit changed(value_);
}

// ---------------------------------------------------------------- connection

ConnectionNotifier::ConnectionNotifier(VpnService& vpn, ProfileNotifier& profile, QObject* parent)
    : QObject(parent), vpn_(vpn), profile_(profile), value_(restingConnectionState()) {
  _sub = QObject::connect(&vpn_, &VpnService::stateChanged, this, &ConnectionNotifier::setValue);
}

ConnectionNotifier::~ConnectionNotifier() {
  dispose();
}

void ConnectionNotifier::dispose() {
  QObject::disconnect(_sub);
}

void ConnectionNotifier::setValue(VpnConnectionStatePtr state) {
  if (state == value_) return;
  value_ = std::move(state);
  emit changed(value_);
}

QCoro::Task<void> ConnectionNotifier::toggleConnection() {
  switch (value_->status()) {
    case VpnStatus::connected:
    case VpnStatus::connecting:
      co_await vpn_.disconnect();
      co_return;
    case VpnStatus::disconnected:
    case VpnStatus::disconnecting:
      break;
  }
  const SsProfilePtr profile = profile_.value();
  if (profile && profile->isValid()) co_await vpn_.connect(profile);
}

void ConnectionNotifier::clearError() {
  setValue(std::make_shared<const VpnConnectionState>(value_->copyWith()));
}

// ---------------------------------------------------------------- profile

ProfileNotifier::ProfileNotifier(StorageService& storage, QObject* parent)
    : QObject(parent), storage_(storage) {
  [[maybe_unused]] auto load = _load();
}

QCoro::Task<void> ProfileNotifier::_load() {
  const QPointer<ProfileNotifier> self(this);
  auto loaded =
      co_await loadStored(self.get(), &storage_, &StorageService::loadProfile, "the profile");
  if (self && loaded && *loaded) setValue(std::make_shared<const SsProfile>(std::move(**loaded)));
}

void ProfileNotifier::setValue(SsProfilePtr profile) {
  if (profile == value_) return;
  value_ = std::move(profile);
  emit changed(value_);
}

QCoro::Task<Expected<void>> ProfileNotifier::save(SsProfile profile) {
  const QPointer<ProfileNotifier> self(this);
  auto stored = co_await storage_.saveProfile(profile);
  if (!stored) co_return fail(stored.error());
  if (self) setValue(std::make_shared<const SsProfile>(std::move(profile)));
  co_return Expected<void>();
}

QCoro::Task<void> ProfileNotifier::deleteProfile() {
  const QPointer<ProfileNotifier> self(this);
  co_await storage_.deleteProfile();
  if (self) setValue(nullptr);
}

// ---------------------------------------------------------------- theme

ThemeModeNotifier::ThemeModeNotifier(StorageService& storage, QObject* parent)
    : QObject(parent), storage_(storage) {
  [[maybe_unused]] auto load = _load();
}

QCoro::Task<void> ThemeModeNotifier::_load() {
  const QPointer<ThemeModeNotifier> self(this);
  const auto loaded =
      co_await loadStored(self.get(), &storage_, &StorageService::loadThemeMode, "the theme mode");
  if (self && loaded)
    setValue(*loaded == QStringLiteral("dark") ? ThemeMode::dark : ThemeMode::light);
}

void ThemeModeNotifier::setValue(ThemeMode mode) {
  if (mode == value_) return;
  value_ = mode;
  emit changed(value_);
}

QCoro::Task<void> ThemeModeNotifier::toggle() {
  setValue(value_ == ThemeMode::light ? ThemeMode::dark : ThemeMode::light);
  co_await storage_.saveThemeMode(value_ == ThemeMode::dark ? QStringLiteral("dark")
                                                            : QStringLiteral("light"));
}

// ---------------------------------------------------------------- locale

LocaleNotifier::LocaleNotifier(StorageService& storage, QObject* parent)
    : QObject(parent), storage_(storage) {
  [[maybe_unused]] auto load = _load();
}

QCoro::Task<void> LocaleNotifier::_load() {
  const QPointer<LocaleNotifier> self(this);
  const auto loaded =
      co_await loadStored(self.get(), &storage_, &StorageService::loadLocale, "the language");
  if (!self || !loaded) co_return;
  // Every locale is a new value.
  value_ = *loaded;
  emit changed(value_);
}

QCoro::Task<void> LocaleNotifier::setLocale(QString code) {
  value_ = code;
  emit changed(value_);
  co_await storage_.saveLocale(code);
}

// ---------------------------------------------------------------- scope

ProviderScope::ProviderScope(ProviderOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

ProviderScope::~ProviderScope() {
  // Users before what they use: the holder stops listening, the controller stops its timer and
  // listening, then the control client closes and stops reconnecting.
  if (connection_) connection_->dispose();
  if (vpn_) vpn_->dispose();
  if (ipc_) ipc_->dispose();
  connection_.reset();
  vpn_.reset();
  profile_.reset();
  themeMode_.reset();
  locale_.reset();
  ipc_.reset();
  installer_.reset();
  serviceReady_.reset();
  storage_.reset();
}

StorageService& ProviderScope::storageProvider() {
  if (!storage_) storage_ = std::make_unique<StorageService>(options_.storage);
  return *storage_;
}

ServiceIpc& ProviderScope::serviceIpcProvider() {
  if (!ipc_) ipc_ = std::make_unique<ServiceIpc>(options_.ipc);
  return *ipc_;
}

ServiceInstaller& ProviderScope::serviceInstallerProvider() {
  if (!installer_) installer_ = std::make_unique<ServiceInstaller>(options_.installer);
  return *installer_;
}

ServiceReadyNotifier& ProviderScope::serviceReadyProvider() {
  if (!serviceReady_) serviceReady_ = std::make_unique<ServiceReadyNotifier>();
  return *serviceReady_;
}

VpnService& ProviderScope::vpnServiceProvider() {
  if (!vpn_) vpn_ = std::make_unique<VpnService>(serviceIpcProvider(), options_.vpn);
  return *vpn_;
}

ConnectionNotifier& ProviderScope::connectionProvider() {
  if (!connection_) {
    connection_ = std::make_unique<ConnectionNotifier>(vpnServiceProvider(), profileProvider());
  }
  return *connection_;
}

ProfileNotifier& ProviderScope::profileProvider() {
  if (!profile_) profile_ = std::make_unique<ProfileNotifier>(storageProvider());
  return *profile_;
}

ThemeModeNotifier& ProviderScope::themeModeProvider() {
  if (!themeMode_) themeMode_ = std::make_unique<ThemeModeNotifier>(storageProvider());
  return *themeMode_;
}

LocaleNotifier& ProviderScope::localeProvider() {
  if (!locale_) locale_ = std::make_unique<LocaleNotifier>(storageProvider());
  return *locale_;
}

}  // namespace tessaril::app
