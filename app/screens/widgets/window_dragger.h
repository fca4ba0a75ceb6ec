#pragma once

// Moving a frameless window by dragging a part of it.

#include <QObject>
#include <QPoint>

class QWidget;

namespace tessaril::app {

// Moves the window by a drag that starts on `handle` itself rather than on one of its controls:
// the window manager moves it where it can; elsewhere the window follows the pointer.
class WindowDragger : public QObject {
  Q_OBJECT

 public:
  explicit WindowDragger(QWidget* handle);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _handle;
  QPoint _offset;
  bool _manual = false;
};

}  // namespace tessaril::app
