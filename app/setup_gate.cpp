/*
 * Walks the user from the service check to the home screen. The constructor builds the widgets and
 * starts the check; the install button starts the installation. Both are coroutines that change
 * _checking, _installing and _error and then call _rebuild, which picks the page from that state
 * and the scope's readiness flag. Readiness is set only after the control channel has connected.
 * The installer and channel are reached through GateBackend's functions, so the flow does not
 * depend on the real ones.
 */
#include "setup_gate.h"

#include <QCoroTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "core/l10n.h"
#include "core/theme/app_theme.h"
#include "providers/providers.h"
#include "screens/home_screen.h"
#include "screens/widgets/icon.h"
#include "screens/widgets/labels.h"
#include "screens/widgets/spinner.h"
#include "screens/widgets/surfaces.h"
#include "screens/widgets/window_dragger.h"
#include "screens/window_buttons.h"

namespace tessaril::app {

namespace {
// These texts are shown untranslated in the error box and are also what failureHeadlineKey
// receives to choose the translated headline, so rewording one changes its input too.
const QString kInstallFailed = QStringLiteral("Install failed");
const QString kStartFailed = QStringLiteral("Service start failed");
const QString kIpcFailed = QStringLiteral("IPC connect failed");
}  // namespace

// The functions keep a pointer to the scope and ask it for its installer or channel at each call,
// so the scope must outlive every copy of the backend.
GateBackend GateBackend::fromScope(ProviderScope& scope) {
  GateBackend b;
  ProviderScope* s = &scope;
  b.ensureReady = [s] { return s->serviceInstallerProvider().ensureReady(); };
  b.install = [s] { return s->serviceInstallerProvider().install(); };
  b.start = [s] { return s->serviceInstallerProvider().start(); };
  b.connect = [s] { return s->serviceIpcProvider().connect(); };
  return b;
}

// _build has to come first because _rebuild uses the widgets without null checks. _checking starts
// out true, so the first _rebuild already shows the spinner.
ServiceGate::ServiceGate(ProviderScope& scope, GateBackend backend, QWidget* parent)
    : QWidget(parent), _scope(scope), _backend(std::move(backend)) {
  setObjectName(QStringLiteral("serviceGate"));
  _build();
  // With the gate as context object, Qt drops these connections when the gate is destroyed, so the
  // lambdas never see a dead this.
  connect(&_scope.serviceReadyProvider(), &ServiceReadyNotifier::changed, this,
          [this] { _rebuild(); });
  connect(&_scope.localeProvider(), &LocaleNotifier::changed, this, [this] { _rebuild(); });
  connect(&_scope.themeModeProvider(), &ThemeModeNotifier::changed, this, [this] { _rebuild(); });
  _rebuild();
  _checkService();
}

void ServiceGate::_build() {
  _pages = new QStackedLayout(this);
  _checkingPage = new QWidget(this);
  auto* checking = new QVBoxLayout(_checkingPage);
  _spinner = new Spinner(36, 3.5, _checkingPage);
  checking->addWidget(_spinner, 0, Qt::AlignCenter);
  _pages->addWidget(_checkingPage);
  // The gate has no title bar: its background moves the window instead.
  new WindowDragger(_checkingPage);

  _setupPage = new QWidget(this);
  new WindowDragger(_setupPage);
  auto* outer = new QHBoxLayout(_setupPage);
  outer->setContentsMargins(32, 32, 32, 32);
  auto* column = new QWidget(_setupPage);
  // With the 32-pixel margins the column stops growing once the gate is 404 pixels wide (340 + 32
  // + 32).
  column->setMaximumWidth(340);
  outer->addWidget(column);
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  // This stretch and the equal one after the button keep the content vertically centred.
  col->addStretch(1);
  _shield = new IconView(QStringLiteral("shield-check"), 72, column);
  col->addWidget(_shield, 0, Qt::AlignHCenter);
  col->addSpacing(16);
  _brand = new QLabel(QStringLiteral("Tessaril"), column);
  _brand->setAlignment(Qt::AlignCenter);
  col->addWidget(_brand);
  col->addSpacing(2);
  _tagline = new QLabel(QStringLiteral("Shadowsocks VPN"), column);
  _tagline->setAlignment(Qt::AlignCenter);
  col->addWidget(_tagline);
  col->addSpacing(28);
  _description = new BalancedLabel(column);
  _description->setAlignment(Qt::AlignCenter);
  col->addWidget(_description);
  col->addSpacing(24);
  _errorBox = new Card(column);
  auto* err = new QVBoxLayout(_errorBox);
  err->setContentsMargins(14, 10, 14, 10);
  err->setSpacing(2);
  _errorHeadline = new BalancedLabel(_errorBox);
  _errorHeadline->setAlignment(Qt::AlignCenter);
  err->addWidget(_errorHeadline);
  _errorText = new QLabel(_errorBox);
  _errorText->setAlignment(Qt::AlignCenter);
  _errorText->setWordWrap(true);
  err->addWidget(_errorText);
  col->addWidget(_errorBox);
  col->addSpacing(16);
  _install = new Button(Button::Variant::filled, column);
  connect(_install, &QAbstractButton::clicked, this, [this] { _installService(); });
  col->addWidget(_install);
  col->addStretch(1);
  _pages->addWidget(_setupPage);
  // Over the pages, so that a hung check can be left without a keyboard shortcut.
  _windowButtons = new WindowButtons(false, this);
}

void ServiceGate::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _windowButtons->adjustSize();
  // The buttons are in no layout, so they are placed by hand: in a gate 400 wide, buttons 80 wide
  // go to x = 320. adjustSize comes first because the position depends on their width.
  _windowButtons->move(width() - _windowButtons->width(), 0);
  _windowButtons->raise();
}

QWidget* ServiceGate::currentPage() const {
  return _pages->currentWidget();
}

void ServiceGate::_rebuild() {
  const QString lang = _scope.localeProvider().value();
  const AppTheme& theme = AppTheme::of(_scope.themeModeProvider().value() == ThemeMode::dark);
  _page = theme.pageBackground;
  update();

  _windowButtons->setIconColor(fixed_colors::kGrey);
  _windowButtons->setLanguage(lang);
  _windowButtons->setVisible(!_scope.serviceReadyProvider().value());
  // Readiness is tested before _checking, so the home screen wins even while a check is still
  // finishing.
  if (_scope.serviceReadyProvider().value()) {
    // Created on first need and then reused, so later language or theme changes do not build a
    // second home screen.
    if (_home == nullptr) {
      _home = new HomeScreen(_scope, this);
      _pages->addWidget(_home);
    }
    _pages->setCurrentWidget(_home);
    return;
  }
  if (_checking) {
    _spinner->setColor(theme.colors.primary);
    _pages->setCurrentWidget(_checkingPage);
    return;
  }
  _shield->setColor(theme.colors.primary);
  applyTextStyle(_brand, theme.text.displayMedium, theme.accentText);
  applyTextStyle(_tagline, theme.text.titleSmall, theme.mutedText);
  const TextStyle& body = theme.text.bodyMedium;
  _description->setFont(body.font());
  // The first arg fills in the line height, 1.5 becoming 150. The two-argument arg replaces in a
  // single pass, so the "%1" it puts in place of %3 survives as the slot for the text.
  _description->setPlainText(t(QStringLiteral("serviceSetupDesc"), lang),
                             QStringLiteral("<div style=\"line-height:%1%; color:%2\">%3</div>")
                                 .arg(qRound(body.lineHeight * 100))
                                 .arg(body.color.name(), QStringLiteral("%1")));
  _errorBox->setVisible(_error.has_value());
  _errorBox->setColors(theme.errorFill, withOpacity(fixed_colors::kRed, 0.35), 12);
  _errorText->setText(_error.value_or(QString()));
  const std::optional<QString> headline = _error ? failureHeadlineKey(*_error) : std::nullopt;
  _errorHeadline->setVisible(headline.has_value());
  applyTextStyle(_errorHeadline, TextStyle{14, 700, 0, 0, theme.errorBoxText});
  _errorHeadline->setPlainText(headline ? t(*headline, lang) : QString());
  applyTextStyle(_errorText, TextStyle{14, 500, 0, 0, theme.errorBoxText});
  _install->setTheme(theme);
  _install->setText(t(QStringLiteral("installService"), lang));
  _install->setBusy(_installing);
  _pages->setCurrentWidget(_setupPage);
}

void ServiceGate::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _page);
}

// The caller drops the task, and the coroutine may resume after the gate is gone. Each co_await is
// therefore followed by a test of self before any member is touched.
QCoro::Task<void> ServiceGate::_checkService() {
  QPointer<ServiceGate> self(this);
  _checking = true;
  _error.reset();
  _rebuild();
  const Expected<bool> ready = co_await _backend.ensureReady();
  if (!self) co_return;
  if (!ready) {
    // The check itself broke (a tool could not be run): leave it and say so.
    _error = kStartFailed;
  } else if (*ready) {
    bool connected = co_await _backend.connect();
    if (!self) co_return;
    if (!connected) {
      // One retry only: with the default delay, a failed connect is repeated after 2 seconds. If
      // that fails too, _error stays empty and the setup page appears without an error box.
      co_await QCoro::sleepFor(_backend.retryDelay);
      if (!self) co_return;
      connected = co_await _backend.connect();
      if (!self) co_return;
    }
    // Set before _checking is cleared; the other way round, a rebuild in between would show the
    // setup page.
    if (connected) _scope.serviceReadyProvider().set(true);
  }
  _checking = false;
  _rebuild();
}

QCoro::Task<void> ServiceGate::_installService() {
  QPointer<ServiceGate> self(this);
  _installing = true;
  _error.reset();
  _rebuild();
  auto finish = [this](std::optional<QString> error) {
    _installing = false;
    _error = std::move(error);
    _rebuild();
  };
  const Expected<bool> installed = co_await _backend.install();
  if (!self) co_return;
  // A failure to run the step and a plain "false" answer end the same way.
  if (!installed || !*installed) {
    finish(kInstallFailed);
    co_return;
  }
  // install() can answer true for a service that is installed but stopped, so starting it is a
  // step of its own.
  const Expected<bool> started = co_await _backend.start();
  if (!self) co_return;
  if (!started || !*started) {
    finish(kStartFailed);
    co_return;
  }
  // The wait comes before the single connect attempt here, giving the service just started time to
  // open its channel.
  co_await QCoro::sleepFor(_backend.retryDelay);
  if (!self) co_return;
  const bool connected = co_await _backend.connect();
  if (!self) co_return;
  if (connected) {
    _scope.serviceReadyProvider().set(true);
    finish(std::nullopt);
  } else {
    finish(kIpcFailed);
  }
}

}  // namespace tessaril::app
