/*
 * Drives the frameless window's minimise, maximise/restore and close buttons through window(), so
 * the row acts on whichever top-level window it currently sits in. A click changes the window's
 * state; the look of the maximise button is not set there but follows from the window's
 * WindowStateChange event, caught by an event filter. That filter is installed when the row is
 * shown, and _syncMaximize refreshes icon and texts from the window's actual state.
 */
#include "screens/window_buttons.h"

#include <QEvent>
#include <QHBoxLayout>

#include "core/l10n.h"

namespace tessaril::app {

namespace {
// Windows' close button under the pointer: this red, with a white cross.
const QColor kCloseHover(0xC4, 0x2B, 0x1C);
}  // namespace

WindowButtons::WindowButtons(bool withMaximize, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  _min = _button(QStringLiteral("window-minimize"), &WindowButtons::_minimize);
  row->addWidget(_min);
  if (withMaximize) {
    _max = _button(QStringLiteral("window-maximize"), &WindowButtons::toggleMaximized);
    row->addWidget(_max);
  }
  _close = _button(QStringLiteral("window-close"), &WindowButtons::_closeWindow);
  _close->setHoverColor(kCloseHover, 1.0);
  _close->setHoverIconColor(Qt::white);
  row->addWidget(_close);
  // Last, because setLanguage writes to _min and _close without a null check; _max may stay null.
  setLanguage(_language);
}

IconButton* WindowButtons::_button(const QString& icon, void (WindowButtons::*tap)()) {
  auto* b = new IconButton(icon, QSize(46, 40), 16, this);
  connect(b, &QAbstractButton::clicked, this, tap);
  return b;
}

void WindowButtons::_minimize() {
  window()->showMinimized();
}

void WindowButtons::_closeWindow() {
  window()->close();
}

void WindowButtons::toggleMaximized() {
  QWidget* w = window();
  if (w->isMaximized()) {
    w->showNormal();
  } else {
    w->showMaximized();
  }
}

void WindowButtons::setLanguage(const QString& languageCode) {
  _language = languageCode;
  auto name = [this](IconButton* b, const char* key) {
    const QString text = t(QString::fromLatin1(key), _language);
    b->setToolTip(text);
    b->setAccessibleName(text);
  };
  name(_min, "minimize");
  name(_close, "close");
  _syncMaximize();
}

void WindowButtons::setIconColor(const QColor& color) {
  for (IconButton* b : {_min, _max, _close}) {
    if (b != nullptr) b->setIconColor(color);
  }
}

void WindowButtons::showEvent(QShowEvent* event) {
  // The window may be maximised and restored by the system too (shortcut, window manager).
  if (_watchedWindow != window()) {
    // The QPointer is null once the former window has been destroyed, so only a living one loses
    // the filter. This matters when the row has moved to another window.
    if (_watchedWindow != nullptr) _watchedWindow->removeEventFilter(this);
    _watchedWindow = window();
    _watchedWindow->installEventFilter(this);
  }
  _syncMaximize();
  QWidget::showEvent(event);
}

bool WindowButtons::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _watchedWindow && event->type() == QEvent::WindowStateChange) _syncMaximize();
  return QWidget::eventFilter(watched, event);
}

void WindowButtons::_syncMaximize() {
  if (_max == nullptr) return;
  // The button shows what a click would do: on a maximised window it offers restore.
  const bool maximized = window()->isMaximized();
  _max->setIconName(maximized ? QStringLiteral("window-restore")
                              : QStringLiteral("window-maximize"));
  const QString text =
      t(maximized ? QStringLiteral("restore") : QStringLiteral("maximize"), _language);
  _max->setToolTip(text);
  _max->setAccessibleName(text);
}

}  // namespace tessaril::app
