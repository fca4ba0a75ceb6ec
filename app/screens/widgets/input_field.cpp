/*
 * Draws a themed frame around a frameless line edit with a leading icon. The line edit holds the
 * text and the focus, while the outer widget paints the fill and border from the current theme. An
 * event filter on the line edit links the two: its focus changes repaint the frame.
 */
#include "screens/widgets/input_field.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>

#include "screens/widgets/icon.h"

namespace tessaril::app {

InputField::InputField(const QString& iconName, QWidget* parent)
    : QWidget(parent),
      _theme(&AppTheme::light()),
      _icon(new IconView(iconName, 20, this)),
      _edit(new QLineEdit(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 0, 12, 0);
  row->setSpacing(10);
  row->addWidget(_icon);
  row->addWidget(_edit, 1);
  _edit->setFrame(false);
  _edit->setAttribute(Qt::WA_MacShowFocusRect, false);
  _edit->installEventFilter(this);
  setFixedHeight(52);
  setCursor(Qt::IBeamCursor);
  // Runs last because setTheme uses both the icon and the line edit.
  setTheme(*_theme);
}

void InputField::setTheme(const AppTheme& theme) {
  // Only the address is kept, and paintEvent reads through it: the theme must outlive the field or
  // be replaced first.
  _theme = &theme;
  const InputStyle& s = theme.input;
  _icon->setColor(s.hint);
  QFont f = s.hintText.font();
  _edit->setFont(f);
  QPalette pal = _edit->palette();
  // The fill painted by the outer widget shows through the line edit.
  pal.setColor(QPalette::Base, Qt::transparent);
  pal.setColor(QPalette::Text, s.text);
  pal.setColor(QPalette::PlaceholderText, s.placeholder);
  pal.setColor(QPalette::Highlight, withOpacity(theme.colors.primary, 0.35));
  pal.setColor(QPalette::HighlightedText, s.text);
  _edit->setPalette(pal);
  update();
}

bool InputField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    update();
  }
  // The event still reaches the line edit, which needs it for its cursor.
  return QWidget::eventFilter(watched, event);
}

void InputField::paintEvent(QPaintEvent*) {
  const InputStyle& s = _theme->input;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool focused = _edit->hasFocus();
  // The border is inset by half its width so that it is not clipped: a width of 2 moves the path
  // in by 1 on each side.
  const qreal bw = focused ? s.focusBorderWidth : s.borderWidth;
  p.setPen(QPen(focused ? s.focusBorder : s.border, bw));
  p.setBrush(s.fill);
  p.drawRoundedRect(QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2), s.radius, s.radius);
}

}  // namespace tessaril::app
