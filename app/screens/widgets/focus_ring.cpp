/*
 * Decides when the keyboard focus ring shows, and paints it. One application-wide event filter
 * keeps a single flag, set by a key press and cleared by a mouse or touch press. focusRingShown
 * combines that flag with the widget's own focus; when the flag flips, the focused widget is
 * repainted so that its ring follows at once.
 */
#include "screens/widgets/focus_ring.h"

#include <QApplication>
#include <QEvent>
#include <QPen>
#include <QPointer>

#include "core/theme/app_theme.h"

namespace tessaril::app {

namespace {

// Watches every key and mouse press of the application to tell keyboard use from pointer use.
class FocusVisibility : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  bool keyboard = false;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
        _set(true);
        break;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::TouchBegin:
        _set(false);
        break;
      default:
        break;
    }
    // False lets the event go on to its receiver: the filter only watches.
    return false;
  }

 private:
  void _set(bool byKeyboard) {
    if (keyboard == byKeyboard) return;
    keyboard = byKeyboard;
    if (QWidget* w = QApplication::focusWidget()) w->update();
  }
};

// Built on first use and owned by qApp. The QPointer turns null when the application object goes;
// without one the result is null, which focusRingShown checks.
FocusVisibility* focusVisibility() {
  static QPointer<FocusVisibility> tracker;
  if (tracker == nullptr && qApp != nullptr) {
    tracker = new FocusVisibility(qApp);
    qApp->installEventFilter(tracker);
  }
  return tracker;
}

}  // namespace

// Without this early call, key presses before the first focusRingShown would go unseen.
void trackFocusVisibility() {
  focusVisibility();
}

bool focusRingShown(const QWidget* widget) {
  const FocusVisibility* tracker = focusVisibility();
  return widget->hasFocus() && tracker != nullptr && tracker->keyboard;
}

void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The primary colour is the same in both themes.
  painter.setPen(QPen(AppTheme::light().colors.primary, 2));
  painter.setBrush(Qt::NoBrush);
  // The pen straddles its path, so the 1 px inset keeps the 2 px stroke inside `rect`. The radius
  // shrinks with it, from 8 to 7, and stops at 0.
  painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), std::max<qreal>(radius - 1, 0),
                          std::max<qreal>(radius - 1, 0));
  painter.restore();
}

}  // namespace tessaril::app

#include "focus_ring.moc"
