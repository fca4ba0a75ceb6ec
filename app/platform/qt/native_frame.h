#pragma once

// The native frame of the app's frameless window (platform/window_frame.h) from the toolkit's side:
// where its title bar and buttons lie, in native pixels, and what their messages do.

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "platform/window_frame.h"

class QAbstractButton;

namespace tessaril::app::platform {

class NativeFrame {
 public:
  // What the window shows now, asked on every hit test: the widgets that move the window (their
  // focusable descendants act as their own controls), the maximise button if there is one, and the
  // resize border in logical pixels.
  struct Parts {
    QList<QWidget*> captions;
    QAbstractButton* maximizeButton = nullptr;
    int grip = 0;
  };

  NativeFrame(QWidget& window, std::function<Parts()> parts);

  // Once the native window exists with its final flags (the window's show); again after a
  // change of them. Only on the windows platform: the others have no such window.
  void attach();
  // From the window's nativeEvent.
  bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result);
  // The parts in the window's native pixels.
  FrameLayout layout() const;

 private:
  void _hoverMaximize(bool on);

  QWidget& _window;
  std::function<Parts()> _parts;
  bool _attached = false;
  QPointer<QAbstractButton> _hovered;
  FrameHandlers _handlers;
};

}  // namespace tessaril::app::platform
