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
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setTheme(AppTheme::light());
}

void Divider::setTheme(const AppTheme& theme) {
  _color = theme.divider.color;
  setFixedHeight(theme.divider.thickness);
  update();
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _color);
}

}  // namespace tessaril::app
