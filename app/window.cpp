/*
 * Builds the app's frameless window and ties it to the tray, the stored switches and the native
 * frame. The constructor places the gate in the layout, watches the whole application's events and
 * starts the tray where there is one. Closing goes through `closeEvent`, which hides the window or
 * lets it go, depending on the tray, the setting and whether a quit was asked for. Mouse events
 * pass the event filter first, which shows resize cursors and starts a resize at the edges. The
 * free functions at the end supply the icon, the starting geometry and the first appearance.
 */
#include "window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QIconEngine>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWindow>

#include "core/l10n.h"
#include "core/theme/app_theme.h"
#include "platform/desktop_session.h"
#include "platform/program_path.h"
#include "providers/providers.h"
#include "screens/widgets/icon.h"
#include "screens/widgets/window_dragger.h"
#include "screens/window_buttons.h"
#include "tray.h"

namespace tessaril::app {
namespace {

// The resize border of the frameless window, in logical pixels.
constexpr int kResizeGrip = 5;

// "Connect on start": once the service is ready, one connect when a ready profile is stored and
// the service says the tunnel is down (it may be up from an earlier run of the app).
QCoro::Task<void> connectOnStart(QPointer<ProviderScope> scope) {
  if (!scope->connectOnStartProvider().value()) co_return;
  if (!isProfileReady(scope->profileProvider().value())) co_return;
  const auto reported = co_await scope->vpnServiceProvider().askServiceStatus();
  // The scope may be destroyed during the wait, so the pointer is checked again before use. The
  // app's own state is checked next, because the user may have started a connection meanwhile and
  // a toggle would then not be a plain connect.
  if (!scope || reported != VpnStatus::disconnected) co_return;
  if (scope->connectionProvider().value()->status() != VpnStatus::disconnected) co_return;
  co_await scope->connectionProvider().toggleConnection();
}

// "Start with Windows": the user's Run value follows the switch.
void applyStartupEntry(bool on) {
  if (!platform::startupEntrySupported()) return;
  Result<void> done;
  if (on) {
    const auto program = platform::ownProgramPath();
    // A failed path lookup becomes the same kind of result, so both failures reach the one warning
    // below. The switch itself is not turned back.
    done = program ? platform::setStartupEntry(*program)
                   : Result<void>(std::unexpected(program.error()));
  } else {
    done = platform::removeStartupEntry();
  }
  if (!done) qWarning().noquote() << QString::fromStdString(done.error().message());
}

}  // namespace

TessarilApp::TessarilApp(ProviderScope& scope, std::optional<GateBackend> backend, QWidget* parent)
    : QWidget(parent),
      _scope(scope),
      _gate(nullptr),
      _frame(*this, [this] { return _frameParts(); }) {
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
  if (QSystemTrayIcon::isSystemTrayAvailable()) enableTray();
  // Read now, so they hold the stored values when they are needed.
  _scope.closeToTrayProvider();
  _scope.trayNoticeShownProvider();
  _scope.connectOnStartProvider();
  connect(&_scope.startWithWindowsProvider(), &SwitchNotifier::changed, this, &applyStartupEntry);
  connect(&_scope.serviceReadyProvider(), &ServiceReadyNotifier::changed, this, [this](bool ready) {
    if (!ready || _startConnectTried) return;
    // Set before the attempt and whatever comes of it, so a service that becomes ready again later
    // does not connect a user who has disconnected.
    _startConnectTried = true;
    // A QCoro task starts at once and runs on after its Task object is dropped, so nothing needs
    // to hold it.
    connectOnStart(&_scope);
  });
}

void TessarilApp::enableTray() {
  // A second call would otherwise put a second icon in the notification area.
  if (_tray != nullptr) return;
  _tray = new Tray(_scope, this);
  connect(_tray, &Tray::showRequested, this, &TessarilApp::bringToFront);
  connect(_tray, &Tray::quitRequested, this, [this] {
    // As the close button without the setting: the window goes and the app ends; the tunnel stays
    // with the service.
    _quitting = true;
    // `_quitting` must already be set, or `closeEvent` would only hide the window again. The
    // explicit quit is needed because the window may be hidden, and closing a hidden window need
    // not end the app.
    close();
    QCoreApplication::quit();
  });
}

void TessarilApp::bringToFront() {
  // Only the minimised bit is cleared, so a maximised window comes back maximised.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void TessarilApp::closeEvent(QCloseEvent* event) {
  // Without a tray icon a hidden window could not be brought back by the user, so it really closes
  // then, whatever the setting says.
  if (_quitting || _tray == nullptr || !_scope.closeToTrayProvider().value()) {
    QWidget::closeEvent(event);
    return;
  }
  event->ignore();
  hide();
  SwitchNotifier& noticeShown = _scope.trayNoticeShownProvider();
  if (!noticeShown.value()) {
    const QString lang = _scope.localeProvider().value();
    _tray->notify(t(QStringLiteral("appTitle"), lang),
                  t(QStringLiteral("noticeKeepsRunning"), lang));
    noticeShown.set(true);
  }
}

TessarilApp::~TessarilApp() {
  // The override cursor belongs to the whole application and would outlast the window if it went
  // while a resize cursor was showing.
  _showResizeCursor({});
}

Qt::Edges TessarilApp::resizeEdgesAt(QPoint pos, QSize size) {
  const unsigned bits =
      platform::frameEdgesAt(pos.x(), pos.y(), size.width(), size.height(), kResizeGrip);
  Qt::Edges edges;
  if (bits & platform::kLeftEdge) edges |= Qt::LeftEdge;
  if (bits & platform::kRightEdge) edges |= Qt::RightEdge;
  if (bits & platform::kTopEdge) edges |= Qt::TopEdge;
  if (bits & platform::kBottomEdge) edges |= Qt::BottomEdge;
  return edges;
}

void TessarilApp::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Hiding to the tray and coming back brings another show event, so this call is repeated over
  // the window's life.
  _frame.attach();
}

bool TessarilApp::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
  return _frame.nativeEvent(eventType, message, result);
}

// The drag handles of the screen shown (the title bar, a setup page) are the window's caption.
platform::NativeFrame::Parts TessarilApp::_frameParts() const {
  platform::NativeFrame::Parts parts;
  parts.grip = kResizeGrip;
  for (const WindowDragger* dragger : findChildren<WindowDragger*>()) {
    // The dragger's parent is the handle. Handles on screens not shown are left out, or their area
    // would act as a caption over other content.
    if (auto* handle = qobject_cast<QWidget*>(dragger->parent()); handle && handle->isVisible()) {
      parts.captions << handle;
    }
  }
  for (const WindowButtons* buttons : findChildren<WindowButtons*>()) {
    if (buttons->isVisible() && buttons->maximizeButton() != nullptr) {
      parts.maximizeButton = buttons->maximizeButton();
    }
  }
  return parts;
}

bool TessarilApp::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::Leave && watched == this) _showResizeCursor({});
  if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  // The filter sits on the application, so events of menus, dialogs and other windows come by as
  // well and are passed on untouched.
  if (widget == nullptr || widget->window() != this) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  Qt::Edges edges;
  if (!isMaximized() && !isFullScreen()) {
    // The event's own position is relative to the child under the pointer, so the global one is
    // mapped to the window.
    edges = resizeEdgesAt(mapFromGlobal(mouse->globalPosition().toPoint()), size());
  }
  // With a button held the cursor stays as it is, so dragging inside a child across the edge does
  // not change it.
  if (type == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) {
    _showResizeCursor(edges);
    return false;
  }
  if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && edges &&
      windowHandle() != nullptr) {
    // True swallows the press, so the child under the edge is not clicked too. If the system
    // cannot start a resize, the press goes on to the child.
    return windowHandle()->startSystemResize(edges);
  }
  return false;
}

void TessarilApp::_showResizeCursor(Qt::Edges edges) {
  if (edges == _cursorEdges) return;
  // At most one override cursor is on Qt's stack: none to left sets it, left to top-left changes
  // it, and back to none restores it. Setting it at each step would need as many restores.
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
  // The label is still hidden, so `grab` leaves it out of the picture.
  snapshot->setPixmap(grab());
  snapshot->setGeometry(rect());
  snapshot->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* effect = new QGraphicsOpacityEffect(snapshot);
  snapshot->setGraphicsEffect(effect);
  snapshot->show();
  snapshot->raise();
  // Effect and animation are children of the label, so deleting it at the end of the fade frees
  // all three.
  auto* fade = new QPropertyAnimation(effect, "opacity", snapshot);
  fade->setDuration(200);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  connect(fade, &QAbstractAnimation::finished, snapshot, &QObject::deleteLater);
  fade->start();
}

namespace {

// The shield in the primary colour, drawn at a size only when the system first asks for it: the
// window shows sooner, and sizes no one shows take no memory.
class AppIconEngine : public QIconEngine {
 public:
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    return scaledPixmap(size, QIcon::Normal, QIcon::Off, 1.0);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override {
    // The shield is square, so the shorter side counts: a request for 40 × 24 draws it at 24.
    return iconPixmap(QStringLiteral("shield-check"), AppTheme::light().colors.primary,
                      std::min(size.width(), size.height()), scale);
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (const int side : {16, 20, 24, 32, 40, 48, 64, 96, 128, 256}) sizes << QSize(side, side);
    return sizes;
  }
  QIconEngine* clone() const override { return new AppIconEngine; }
};

}  // namespace

QIcon appIcon() {
  // QIcon takes ownership of the engine.
  return QIcon(new AppIconEngine);
}

void showAtStart(TessarilApp& window, bool minimized) {
  if (!minimized) {
    window.show();
    window.raise();
    window.activateWindow();
  } else if (window.tray() == nullptr) {
    window.showMinimized();
  }
}

void applyWindowOptions(QWidget& window) {
  window.setWindowFlag(Qt::FramelessWindowHint, true);
  // Cleared before the resize and move, so that these set the normal geometry.
  window.setWindowState(window.windowState() &
                        ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
  window.resize(420, 680);
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  // No screen is found when the pointer lies outside all of them.
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    QRect frame(QPoint(), window.size());
    // On a free area of 1920 × 1040 at the origin the centre is (959, 519), which puts the top
    // left corner at (750, 180).
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
  }
  window.setMinimumSize(380, 600);
  window.setWindowTitle(QStringLiteral("Tessaril VPN"));
  window.setWindowIcon(appIcon());
}

}  // namespace tessaril::app
