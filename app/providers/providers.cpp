/*
 * Keeps the values the screens watch and builds the services behind them on first use. A holder
 * with a stored value starts from a default, reads the store through loadStored on a later turn of
 * the event loop and emits changed. Profile edits are stored before they are shown; theme,
 * language and switches are shown first, then stored. ConnectionNotifier instead mirrors
 * VpnService and, on a toggle, combines that state with the profile and three switches.
 * ProviderScope owns all of these, and its destructor takes users down before what they use.
 */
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
template <class T, class... Args>
QCoro::Task<std::optional<T>> loadStored(QPointer<QObject> holder, StorageService* storage,
                                         QCoro::Task<Expected<T>> (StorageService::*load)(Args...),
                                         const char* what, Args... args) {
  co_await QCoro::sleepFor(std::chrono::milliseconds::zero());
  // Checked before `storage` is touched: the scope destroys the holders before the store, so a
  // holder still alive means the store is too.
  if (!holder) co_return std::nullopt;
  auto loaded = co_await (storage->*load)(std::move(args)...);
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
  if (ready == _value) return;
  _value = ready;
  emit changed(_value);
}

// ---------------------------------------------------------------- connection

ConnectionNotifier::ConnectionNotifier(VpnService& vpn, ProfileNotifier& profile, Switches switches,
                                       QObject* parent)
    : QObject(parent),
      _vpn(vpn),
      _profile(profile),
      _switches(switches),
      _value(restingConnectionState()) {
  // The handle is kept so that dispose can cut just this connection while both objects still
  // exist.
  _sub = QObject::connect(&_vpn, &VpnService::stateChanged, this, &ConnectionNotifier::_setValue);
}

ConnectionNotifier::~ConnectionNotifier() {
  dispose();
}

// Runs twice when the scope ends, once by its call and once from the destructor; disconnecting a
// handle that is already cut does nothing.
void ConnectionNotifier::dispose() {
  QObject::disconnect(_sub);
}

void ConnectionNotifier::_setValue(VpnConnectionStatePtr state) {
  // Compares the shared pointers, not the records: an equal state in a new object still notifies.
  if (state == _value) return;
  _value = std::move(state);
  emit changed(_value);
}

ConnectionAction connectionAction(VpnStatus status, bool profileReady) {
  // Comes before the status, so even a connected tunnel gets no action from the button while the
  // profile is not ready.
  if (!profileReady) return ConnectionAction::none;
  switch (status) {
    case VpnStatus::connected:
    case VpnStatus::connecting:
      return ConnectionAction::disconnect;
    case VpnStatus::disconnected:
    case VpnStatus::disconnecting:
      break;
  }
  return ConnectionAction::connect;
}

QCoro::Task<void> ConnectionNotifier::toggleConnection() {
  // A shared copy held by the coroutine: the record checked for readiness is the one connected
  // with, even if the holder's profile is replaced during the wait.
  const SsProfilePtr profile = _profile.value();
  switch (connectionAction(_value->status(), isProfileReady(profile))) {
    case ConnectionAction::none:
      co_return;
    case ConnectionAction::disconnect:
      co_await _vpn.disconnect();
      co_return;
    case ConnectionAction::connect:
      break;
  }
  // The switches are read at this moment; flipping one later does not change the options already
  // handed over.
  co_await _vpn.connect(profile,
                        ConnectOptions{_switches.autoReconnect.value(), _switches.blockIpv6.value(),
                                       _switches.killSwitch.value()});
}

void ConnectionNotifier::clearError() {
  _vpn.clearError();  // or the next tick of the connection time would bring it back
  // The copy is a new object, so it passes the pointer comparison in _setValue and watchers are
  // told. Without a message there is nothing to remove and no signal from here.
  if (_value->errorMessage())
    _setValue(std::make_shared<const VpnConnectionState>(_value->copyWith()));
}

// ---------------------------------------------------------------- profile

ProfileNotifier::ProfileNotifier(StorageService& storage, QObject* parent)
    : QObject(parent), _storage(storage) {
  // A QCoro task starts at once and runs on after its Task object is gone, so dropping `load`
  // neither waits for the read nor cancels it.
  [[maybe_unused]] auto load = _load();
}

QCoro::Task<void> ProfileNotifier::_load() {
  // The holder may be destroyed during the wait; this pointer then turns null, where `this` would
  // dangle.
  const QPointer<ProfileNotifier> self(this);
  auto loaded =
      co_await loadStored(self.get(), &_storage, &StorageService::loadProfile, "the profile");
  // Two levels to unwrap: `loaded` is empty when the read failed or the holder went, `*loaded` is
  // empty when no profile is stored. Either way the value is left as it was.
  if (self && loaded && *loaded) _setValue(std::make_shared<const SsProfile>(std::move(**loaded)));
}

void ProfileNotifier::_setValue(SsProfilePtr profile) {
  if (profile == _value) return;
  _value = std::move(profile);
  emit changed(_value);
}

QCoro::Task<Expected<void>> ProfileNotifier::save(SsProfile profile) {
  const QPointer<ProfileNotifier> self(this);
  // Passed without a move, as the same profile becomes the shown value below.
  auto stored = co_await _storage.saveProfile(profile);
  if (!stored) co_return fail(stored.error());
  // The caller still gets success when the holder has gone meanwhile, because the store has the
  // profile by then.
  if (self) _setValue(std::make_shared<const SsProfile>(std::move(profile)));
  co_return Expected<void>();
}

QCoro::Task<void> ProfileNotifier::deleteProfile() {
  const QPointer<ProfileNotifier> self(this);
  co_await _storage.deleteProfile();
  if (self) _setValue(nullptr);
}

// ---------------------------------------------------------------- theme

ThemeModeNotifier::ThemeModeNotifier(StorageService& storage, QObject* parent)
    : QObject(parent), _storage(storage) {
  [[maybe_unused]] auto load = _load();
}

QCoro::Task<void> ThemeModeNotifier::_load() {
  const QPointer<ThemeModeNotifier> self(this);
  const auto loaded =
      co_await loadStored(self.get(), &_storage, &StorageService::loadThemeMode, "the theme mode");
  // Only the exact text "dark" selects dark; any other stored text reads as light.
  if (self && loaded)
    _setValue(*loaded == QStringLiteral("dark") ? ThemeMode::dark : ThemeMode::light);
}

void ThemeModeNotifier::_setValue(ThemeMode mode) {
  if (mode == _value) return;
  _value = mode;
  emit changed(_value);
}

QCoro::Task<void> ThemeModeNotifier::toggle() {
  _setValue(_value == ThemeMode::light ? ThemeMode::dark : ThemeMode::light);
  // Reads the value after the flip: from light, _setValue makes it dark and "dark" is stored. No
  // member is used after the wait, so no QPointer is needed here.
  co_await _storage.saveThemeMode(_value == ThemeMode::dark ? QStringLiteral("dark")
                                                            : QStringLiteral("light"));
}

// ---------------------------------------------------------------- locale

LocaleNotifier::LocaleNotifier(StorageService& storage, QObject* parent)
    : QObject(parent), _storage(storage) {
  [[maybe_unused]] auto load = _load();
}

QCoro::Task<void> LocaleNotifier::_load() {
  const QPointer<LocaleNotifier> self(this);
  const auto loaded =
      co_await loadStored(self.get(), &_storage, &StorageService::loadLocale, "the language");
  if (!self || !loaded) co_return;
  // Every locale is a new value.
  _value = *loaded;
  emit changed(_value);
}

QCoro::Task<void> LocaleNotifier::setLocale(QString code) {
  // Copied, not moved, since `code` is needed again for the store after the watchers have run.
  _value = code;
  emit changed(_value);
  co_await _storage.saveLocale(code);
}

// ---------------------------------------------------------------- the tunnel's switches

const SwitchNotifier::Setting SwitchNotifier::kAutoReconnect{StorageService::kAutoReconnect,
                                                             "the reconnect setting"};
const SwitchNotifier::Setting SwitchNotifier::kBlockIpv6{StorageService::kBlockIpv6,
                                                         "the IPv6 setting"};
const SwitchNotifier::Setting SwitchNotifier::kKillSwitch{StorageService::kKillSwitch,
                                                          "the kill switch setting"};

const SwitchNotifier::Setting SwitchNotifier::kCloseToTray{StorageService::kCloseToTray,
                                                           "the close-to-tray setting"};
const SwitchNotifier::Setting SwitchNotifier::kStartWithWindows{StorageService::kStartWithWindows,
                                                                "the start-with-Windows setting"};
const SwitchNotifier::Setting SwitchNotifier::kConnectOnStart{StorageService::kConnectOnStart,
                                                              "the connect-on-start setting"};
const SwitchNotifier::Setting SwitchNotifier::kTrayNoticeShown{StorageService::kTrayNoticeShown,
                                                               "the notification-area notice"};

// Starts from the setting's fallback, which also stays if the stored value cannot be read.
// `setting` is kept by reference, so it must outlive the holder, as the static ones above do.
SwitchNotifier::SwitchNotifier(StorageService& storage, const Setting& setting, QObject* parent)
    : QObject(parent), _storage(storage), _setting(setting), _value(setting.stored.fallback) {
  [[maybe_unused]] auto load = _load();
}

QCoro::Task<void> SwitchNotifier::_load() {
  const QPointer<SwitchNotifier> self(this);
  // loadStored deduces Args both from loadSwitch's parameters and from the values passed here, so
  // the two must match exactly; a parameter taken by reference would not compile.
  const auto loaded = co_await loadStored(self.get(), &_storage, &StorageService::loadSwitch,
                                          _setting.what, _setting.stored);
  if (self && loaded) _setValue(*loaded);
}

void SwitchNotifier::_setValue(bool on) {
  if (on == _value) return;
  _value = on;
  emit changed(_value);
}

QCoro::Task<void> SwitchNotifier::set(bool on) {
  _setValue(on);
  // Written even when `on` is already the current value; only the signal is skipped then.
  co_await _storage.saveSwitch(_setting.stored, on);
}

// ---------------------------------------------------------------- scope

ProviderScope::ProviderScope(ProviderOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)) {}

// The order is spelled out because members would otherwise go in reverse order of declaration,
// which would destroy the profile and the switches while the connection holder still refers to
// them.
ProviderScope::~ProviderScope() {
  // Users before what they use: the holder stops listening, the controller stops its timer and
  // listening, then the control client closes and stops reconnecting.
  if (_connection) _connection->dispose();
  // The null checks matter: what was never asked for was never made, and calling an accessor here
  // would create it during teardown.
  if (_vpn) _vpn->dispose();
  if (_ipc) _ipc->dispose();
  _connection.reset();
  _vpn.reset();
  _trafficMeter.reset();
  _profile.reset();
  _themeMode.reset();
  _locale.reset();
  _autoReconnect.reset();
  _blockIpv6.reset();
  _killSwitch.reset();
  _closeToTray.reset();
  _startWithWindows.reset();
  _connectOnStart.reset();
  _trayNoticeShown.reset();
  // Only after the VPN service and the traffic meter, which were both built on this client.
  _ipc.reset();
  _installer.reset();
  _serviceReady.reset();
  // Last, since the profile, theme, language and switch holders keep references to it.
  _storage.reset();
}

// The pattern of all the accessors: the first call creates, later calls return the same object,
// and the reference holds until the scope ends. There is no lock, so they belong on one thread.
StorageService& ProviderScope::storageProvider() {
  if (!_storage) _storage = std::make_unique<StorageService>(_options.storage);
  return *_storage;
}

ServiceIpc& ProviderScope::serviceIpcProvider() {
  if (!_ipc) _ipc = std::make_unique<ServiceIpc>(_options.ipc);
  return *_ipc;
}

ServiceInstaller& ProviderScope::serviceInstallerProvider() {
  if (!_installer) _installer = std::make_unique<ServiceInstaller>(_options.installer);
  return *_installer;
}

ServiceReadyNotifier& ProviderScope::serviceReadyProvider() {
  // Made without a QObject parent, because the unique_ptr is the owner and a parent would delete
  // it a second time.
  if (!_serviceReady) _serviceReady = std::make_unique<ServiceReadyNotifier>();
  return *_serviceReady;
}

VpnService& ProviderScope::vpnServiceProvider() {
  // Asking for this service also creates the control client if nothing has yet.
  if (!_vpn) _vpn = std::make_unique<VpnService>(serviceIpcProvider(), _options.vpn);
  return *_vpn;
}

TrafficMeter& ProviderScope::trafficMeterProvider() {
  // Shares the one control client with the VPN service rather than opening its own.
  if (!_trafficMeter) _trafficMeter = std::make_unique<TrafficMeter>(serviceIpcProvider());
  return *_trafficMeter;
}

ConnectionNotifier& ProviderScope::connectionProvider() {
  if (!_connection) {
    // The first call pulls in the whole chain: VPN service and control client, profile and store,
    // and three switches. Those not made earlier start their loads now, so a toggle right after
    // this may still see no profile.
    _connection = std::make_unique<ConnectionNotifier>(
        vpnServiceProvider(), profileProvider(),
        ConnectionNotifier::Switches{autoReconnectProvider(), blockIpv6Provider(),
                                     killSwitchProvider()});
  }
  return *_connection;
}

ProfileNotifier& ProviderScope::profileProvider() {
  if (!_profile) _profile = std::make_unique<ProfileNotifier>(storageProvider());
  return *_profile;
}

ThemeModeNotifier& ProviderScope::themeModeProvider() {
  if (!_themeMode) _themeMode = std::make_unique<ThemeModeNotifier>(storageProvider());
  return *_themeMode;
}

LocaleNotifier& ProviderScope::localeProvider() {
  if (!_locale) _locale = std::make_unique<LocaleNotifier>(storageProvider());
  return *_locale;
}

// `slot` is the scope's own member, taken by reference so that the new holder stays there for the
// next call.
SwitchNotifier& ProviderScope::_switch(std::unique_ptr<SwitchNotifier>& slot,
                                       const SwitchNotifier::Setting& setting) {
  if (!slot) slot = std::make_unique<SwitchNotifier>(storageProvider(), setting);
  return *slot;
}

SwitchNotifier& ProviderScope::autoReconnectProvider() {
  return _switch(_autoReconnect, SwitchNotifier::kAutoReconnect);
}

SwitchNotifier& ProviderScope::blockIpv6Provider() {
  return _switch(_blockIpv6, SwitchNotifier::kBlockIpv6);
}

SwitchNotifier& ProviderScope::killSwitchProvider() {
  return _switch(_killSwitch, SwitchNotifier::kKillSwitch);
}

SwitchNotifier& ProviderScope::closeToTrayProvider() {
  return _switch(_closeToTray, SwitchNotifier::kCloseToTray);
}

SwitchNotifier& ProviderScope::startWithWindowsProvider() {
  return _switch(_startWithWindows, SwitchNotifier::kStartWithWindows);
}

// Right after the first call value() is still the fallback. The stored value arrives on a later
// turn, and changed is emitted only if it differs, so waiting for the signal alone can wait
// forever.
SwitchNotifier& ProviderScope::connectOnStartProvider() {
  return _switch(_connectOnStart, SwitchNotifier::kConnectOnStart);
}

SwitchNotifier& ProviderScope::trayNoticeShownProvider() {
  return _switch(_trayNoticeShown, SwitchNotifier::kTrayNoticeShown);
}

}  // namespace tessaril::app
