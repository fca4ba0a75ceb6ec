/*
 * Paints the card and the divider in theme colours and builds the scroll bar style. Both widgets
 * start with the light theme and copy the values they need, so they keep no reference to the theme
 * but must be given each new one.
 */
#include "screens/widgets/surfaces.h"

#include <QPainter>

namespace tessaril::app {

Card::Card(QWidget* parent) : QWidget(parent) {
  setTheme(AppTheme::light());
}

void Card::setTheme(const AppTheme& theme) {
  setColors(theme.card.background, theme.card.border, theme.card.radius);
}

void Card::setColors(const QColor& fill, const QColor& border, qreal radius) {
  // Setting the same look again causes no repaint.
  if (_fill == fill && _border == border && _radius == radius) return;
  _fill = fill;
  _border = border;
  _radius = radius;
  update();
}

void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(_border, 1));
  p.setBrush(_fill);
  // The half-pixel inset centres the 1 px pen on the outermost pixels, so the straight edges stay
  // sharp and unclipped.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setTheme(AppTheme::light());
}

void Divider::setTheme(const AppTheme& theme) {
  _color = theme.divider.color;
  // Replaces the constructor's height of 1 with the theme's thickness.
  setFixedHeight(theme.divider.thickness);
  update();
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _color);
}

// name() yields #rrggbb, so any transparency of `handle` is dropped.
QString thinScrollBarStyle(const QColor& handle) {
  return QStringLiteral(
             "QScrollBar:vertical{background:transparent;width:8px;margin:2px}"
             "QScrollBar::handle:vertical{background:%1;border-radius:2px;min-height:32px}"
             "QScrollBar::add-line,QScrollBar::sub-line{height:0}"
             "QScrollBar::add-page,QScrollBar::sub-page{background:transparent}")
      .arg(handle.name());
}

}  // namespace tessaril::app
