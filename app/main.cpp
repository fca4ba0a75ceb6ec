#include "main.h"

#include <QApplication>
#include <QCoroTimer>
#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWindow>

#include "core/l10n.h"
#include "platform/system_paths.h"
#include "providers/providers.h"
#include "screens/home_screen.h"

namespace tessaril::app {

namespace {
const QString kInstallFailed = QStringLiteral("Install failed");
const QString kStartFailed = QStringLiteral("Service start failed");
const QString kIpcFailed = QStringLiteral("IPC connect failed");
}  // namespace

GateBackend GateBackend::fromScope(ProviderScope& scope) {
  GateBackend b;
  ProviderScope* s = &scope;
  b.ensureReady = [s] { return s->serviceInstallerProvider().ensureReady(); };
  b.install = [s] { return s->serviceInstallerProvider().install(); };
  b.start = [s] { return s->serviceInstallerProvider().start(); };
  b.connect = [s] { return s->serviceIpcProvider().connect(); };
  return b;
}

// --- ServiceGate ----------------------------------------------------------------------------

ServiceGate::ServiceGate(ProviderScope& scope, GateBackend backend, QWidget* parent)
    : QWidget(parent), _scope(scope), _backend(std::move(backend)) {
  setObjectName(QStringLiteral("serviceGate"));
  _build();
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
  column->setMaximumWidth(340);
  outer->addWidget(column);
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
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
  auto* err = new QHBoxLayout(_errorBox);
  err->setContentsMargins(14, 10, 14, 10);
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
}

QWidget* ServiceGate::currentPage() const {
  return _pages->currentWidget();
}

void ServiceGate::_rebuild() {
  const QString lang = _scope.localeProvider().value();
  const AppTheme& theme = AppTheme::of(_scope.themeModeProvider().value() == ThemeMode::dark);
  _page = theme.pageBackground;
  update();

  if (_scope.serviceReadyProvider().value()) {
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
  applyTextStyle(_brand, theme.text.displayMedium, theme.colors.primary);
  applyTextStyle(_tagline, theme.text.titleSmall, theme.mutedText);
  const TextStyle& body = theme.text.bodyMedium;
  _description->setFont(body.font());
  _description->setPlainText(t(QStringLiteral("serviceSetupDesc"), lang),
                             QStringLiteral("<div style=\"line-height:%1%; color:%2\">%3</div>")
                                 .arg(qRound(body.lineHeight * 100))
                                 .arg(body.color.name(), QStringLiteral("%1")));
  _errorBox->setVisible(_error.has_value());
  _errorBox->setColors(theme.errorFill, withOpacity(fixed_colors::kRed, 0.35), 12);
  _errorText->setText(_error.value_or(QString()));
  applyTextStyle(_errorText, TextStyle{14, 500, 0, 0, theme.errorText});
  _install->setTheme(theme);
  _install->setText(t(QStringLiteral("installService"), lang));
  _install->setBusy(_installing);
  _pages->setCurrentWidget(_setupPage);
}

void ServiceGate::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _page);
}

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
      co_await QCoro::sleepFor(_backend.retryDelay);
      if (!self) co_return;
      connected = co_await _backend.connect();
      if (!self) co_return;
    }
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
  if (!installed || !*installed) {
    finish(kInstallFailed);
    co_return;
  }
  const Expected<bool> started = co_await _backend.start();
  if (!self) co_return;
  if (!started || !*started) {
    finish(kStartFailed);
    co_return;
  }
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

// --- TessarilApp ----------------------------------------------------------------------------

TessarilApp::TessarilApp(ProviderScope& scope, std::optional<GateBackend> backend, QWidget* parent)
    : QWidget(parent), _scope(scope), _gate(nullptr) {
  setWindowTitle(kTitle);
  // Connected before any screen exists, so the old picture is taken before they restyle.
  connect(&_scope.themeModeProvider(), &ThemeModeNotifier::changed, this, [this] { _crossFade(); });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _gate =
      new ServiceGate(_scope, backend ? std::move(*backend) : GateBackend::fromScope(_scope), this);
  layout->addWidget(_gate);
  // Children cover the window's edges, so the edges are watched on the way to any of them.
  qApp->installEventFilter(this);
}

TessarilApp::~TessarilApp() {
  _showResizeCursor({});
}

Qt::Edges TessarilApp::resizeEdgesAt(QPoint pos, QSize size) {
  constexpr int kGrip = 5;
  Qt::Edges edges;
  if (pos.x() < kGrip) edges |= Qt::LeftEdge;
  if (pos.x() >= size.width() - kGrip) edges |= Qt::RightEdge;
  if (pos.y() < kGrip) edges |= Qt::TopEdge;
  if (pos.y() >= size.height() - kGrip) edges |= Qt::BottomEdge;
  return edges;
}

bool TessarilApp::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::Leave && watched == this) _showResizeCursor({});
  if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != this) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  Qt::Edges edges;
  if (!isMaximized() && !isFullScreen()) {
    edges = resizeEdgesAt(mapFromGlobal(mouse->globalPosition().toPoint()), size());
  }
  if (type == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) {
    _showResizeCursor(edges);
    return false;
  }
  if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && edges &&
      windowHandle() != nullptr) {
    return windowHandle()->startSystemResize(edges);
  }
  return false;
}

void TessarilApp::_showResizeCursor(Qt::Edges edges) {
  if (edges == _cursorEdges) return;
  const bool had = _cursorEdges != Qt::Edges();
  _cursorEdges = edges;
  if (!edges) {
    if (had) QGuiApplication::restoreOverrideCursor();
    return;
  }
  Qt::CursorShape shape = Qt::SizeVerCursor;
  if (edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge)) {
    shape = Qt::SizeFDiagCursor;
  } else if (edges == (Qt::TopEdge | Qt::RightEdge) || edges == (Qt::BottomEdge | Qt::LeftEdge)) {
    shape = Qt::SizeBDiagCursor;
  } else if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
    shape = Qt::SizeHorCursor;
  }
  if (had) {
    QGuiApplication::changeOverrideCursor(shape);
  } else {
    QGuiApplication::setOverrideCursor(shape);
  }
}

void TessarilApp::_crossFade() {
  if (!isVisible()) return;
  auto* snapshot = new QLabel(this);
  snapshot->setPixmap(grab());
  snapshot->setGeometry(rect());
  snapshot->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* effect = new QGraphicsOpacityEffect(snapshot);
  snapshot->setGraphicsEffect(effect);
  snapshot->show();
  snapshot->raise();
  auto* fade = new QPropertyAnimation(effect, "opacity", snapshot);
  fade->setDuration(200);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  connect(fade, &QAbstractAnimation::finished, snapshot, &QObject::deleteLater);
  fade->start();
}

QIcon appIcon() {
  QIcon icon;
  for (const int size : {16, 20, 24, 32, 40, 48, 64, 96, 128, 256}) {
    icon.addPixmap(iconPixmap(QStringLiteral("shield-check"), AppTheme::light().colors.primary, size));
  }
  return icon;
}

void applyWindowOptions(QWidget& window) {
  window.setWindowFlag(Qt::FramelessWindowHint, true);
  window.setWindowState(window.windowState() &
                        ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
  window.resize(420, 680);
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    QRect frame(QPoint(), window.size());
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
  }
  window.setMinimumSize(380, 600);
  window.setWindowTitle(QStringLiteral("Tessaril VPN"));
  window.setWindowIcon(appIcon());
}

int runTessarilVpn(int argc, char** argv) {
  // Before Qt loads its plugins and the libraries they need.
  tessaril::platform::restrictLibrarySearch(true);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tessaril VPN"));
  QApplication::setWindowIcon(appIcon());
  ProviderScope scope;
  TessarilApp window(scope);
  applyWindowOptions(window);
  window.show();
  window.raise();
  window.activateWindow();
  return app.exec();
}

}  // namespace tessaril::app
