/*
 * Lets Windows work with a title bar and maximise button that the toolkit draws. After attach(),
 * nativeEvent() hands Windows messages to handleFrameMessage(), along with the handlers set up in
 * the constructor for layout, maximise click and hover. Each handler asks for the parts afresh, so
 * the only widget remembered between messages is the hovered button.
 */
#include "platform/qt/native_frame.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QToolTip>

namespace tessaril::app::platform {
namespace {

// Rounds the edges rather than the size, so widgets that touch in logical pixels still touch in
// native ones. At ratio 1.5, left 3 and width 5 give edges 5 and 12.
FrameRect nativeRect(const QWidget& widget, const QWidget& window, qreal ratio) {
  const QRectF logical(QPointF(widget.mapTo(&window, QPoint(0, 0))), QSizeF(widget.size()));
  return {qRound(logical.left() * ratio), qRound(logical.top() * ratio),
          qRound(logical.right() * ratio), qRound(logical.bottom() * ratio)};
}

}  // namespace

NativeFrame::NativeFrame(QWidget& window, std::function<Parts()> parts)
    : _window(window), _parts(std::move(parts)) {
  // The handlers capture this, so the object must stay at its address while they can be called.
  _handlers.layout = [this] { return layout(); };
  _handlers.maximizeClicked = [this] {
    if (QAbstractButton* button = _parts().maximizeButton) button->click();
  };
  _handlers.maximizeHovered = [this](bool on) { _hoverMaximize(on); };
}

void NativeFrame::attach() {
  if (QGuiApplication::platformName() != QLatin1String("windows")) return;
  _attached = true;
  attachNativeFrame(reinterpret_cast<void*>(_window.winId()),
                    _window.minimumSize() != _window.maximumSize());
}

bool NativeFrame::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
  if (!_attached || eventType != "windows_generic_MSG") return false;
  std::intptr_t answer = 0;
  // The caller's result is written only for a message that was handled.
  if (!handleFrameMessage(message, _handlers, &answer)) return false;
  *result = answer;
  return true;
}

FrameLayout NativeFrame::layout() const {
  const Parts parts = _parts();
  const qreal ratio = _window.devicePixelRatioF();
  FrameLayout layout;
  for (const QWidget* caption : parts.captions) {
    if (caption == nullptr || !caption->isVisible()) continue;
    layout.captions.push_back(nativeRect(*caption, _window, ratio));
    for (const QWidget* child : caption->findChildren<QWidget*>()) {
      // A button counts as a control even when it takes no focus; otherwise its area would be
      // plain caption.
      if (child->isVisible() &&
          (child->focusPolicy() != Qt::NoFocus || qobject_cast<const QAbstractButton*>(child))) {
        layout.controls.push_back(nativeRect(*child, _window, ratio));
      }
    }
  }
  if (parts.maximizeButton != nullptr && parts.maximizeButton->isVisible()) {
    layout.maximizeButton = nativeRect(*parts.maximizeButton, _window, ratio);
  }
  layout.grip = qRound(parts.grip * ratio);
  // A window of fixed size gets no resize border, whatever grip the parts ask for.
  if (_window.minimumSize() == _window.maximumSize()) layout.grip = 0;
  return layout;
}

void NativeFrame::_hoverMaximize(bool on) {
  QAbstractButton* button = on ? _parts().maximizeButton : nullptr;
  // Repeated reports for the same button stop here, so enter events and tooltips are not sent
  // again.
  if (button == _hovered) return;
  // Over the button the pointer is on the system's frame, not in the toolkit's window: the button
  // is told of it, so that it shows its hover and its tooltip as it would under the toolkit's.
  if (_hovered) {
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(_hovered, &leave);
    QToolTip::hideText();
  }
  // Replaced only after the old button has had its leave event; the guarded pointer turns null if
  // the button is destroyed.
  _hovered = button;
  if (button != nullptr) {
    const QPointF centre = QRectF(button->rect()).center();
    QEnterEvent enter(centre, button->mapTo(&_window, centre), button->mapToGlobal(centre));
    QCoreApplication::sendEvent(button, &enter);
    QToolTip::showText(QCursor::pos(), button->toolTip(), button);
  }
}

}  // namespace tessaril::app::platform
