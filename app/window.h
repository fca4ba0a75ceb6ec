#pragma once

// The app's window: its root widget, its icon, and its size and place on the display.

#include <QIcon>
#include <QWidget>
#include <optional>

#include "platform/qt/native_frame.h"
#include "setup_gate.h"

namespace tessaril::app {

class ProviderScope;
class Tray;

// The app root: the window's content, both themes with a cross-fade, the gate as first screen.
class TessarilApp : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kTitle = QStringLiteral("Tessaril VPN");

  TessarilApp(ProviderScope& scope, std::optional<GateBackend> backend = std::nullopt,
              QWidget* parent = nullptr);
  ~TessarilApp() override;
  ServiceGate* gate() const { return _gate; }

  // The notification-area icon; null where the desktop has no notification area. Made at
  // construction when it has one; `enableTray` makes it on any desktop (tests).
  Tray* tray() const { return _tray; }
  void enableTray();
  // Shows the window in its normal state, in front and focused (the icon, a later launch).
  void bringToFront();

  // The window edges within reach of `pos` (window coordinates): a frameless window is resized
  // by dragging its outermost pixels, as a framed one is by its border.
  static Qt::Edges resizeEdgesAt(QPoint pos, QSize size);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // With "Close to notification area" on and an icon there, closing hides the window instead
  // (the first time with a notice saying so); otherwise the app ends as the last window closes.
  void closeEvent(QCloseEvent* event) override;
  bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void _crossFade();
  void _showResizeCursor(Qt::Edges edges);

  platform::NativeFrame::Parts _frameParts() const;

  ProviderScope& _scope;
  ServiceGate* _gate;
  Tray* _tray = nullptr;
  bool _quitting = false;
  bool _startConnectTried = false;
  Qt::Edges _cursorEdges;
  platform::NativeFrame _frame;
};

// The product's shield in the brand colour, drawn for every size the window title, the taskbar
// and the task switcher ask for (16 to 256 pixels).
QIcon appIcon();

// The window's first appearance: shown, in front and focused; with `minimized` (a start at
// sign-in) left hidden behind the notification-area icon, or minimised where there is none.
void showAtStart(TessarilApp& window, bool minimized);

// Frameless, 420 × 680, at least 380 × 600, centred on the display under the pointer, in the
// normal state, titled "Tessaril VPN", with the app icon; then shown and focused.
void applyWindowOptions(QWidget& window);

}  // namespace tessaril::app
