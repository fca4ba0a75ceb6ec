/*
 * Lets the user move a window by dragging one of its widgets. A left press first asks the platform
 * to run the move; if it declines, mouse moves reposition the window until the button is released.
 */
#include "screens/widgets/window_dragger.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace tessaril::app {

WindowDragger::WindowDragger(QWidget* handle) : QObject(handle), _handle(handle) {
  handle->installEventFilter(this);
}

bool WindowDragger::eventFilter(QObject* watched, QEvent* event) {
  if (watched != _handle) return false;
  QWidget* window = _handle->window();
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton || window->isFullScreen()) return false;
      QWindow* handle = window->windowHandle();
      // Without a native window handle there is nothing to ask, so the manual way is used as well.
      _manual = handle == nullptr || !handle->startSystemMove();
      // Pointer at (500, 300) and frame at (420, 280) give (80, 20); moving the pointer to x = 510
      // puts the frame at 430.
      _offset = mouse->globalPosition().toPoint() - window->frameGeometry().topLeft();
      // The handle still gets its own mouse events.
      return false;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (_manual && (mouse->buttons() & Qt::LeftButton) && !window->isFullScreen()) {
        window->move(mouse->globalPosition().toPoint() - _offset);
      }
      return false;
    }
    case QEvent::MouseButtonRelease:
      _manual = false;
      return false;
    default:
      return false;
  }
}

}  // namespace tessaril::app
