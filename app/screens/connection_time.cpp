/*
 * Turns a connection's duration into clock text and draws it without sideways jitter. Layout and
 * painting share one rule: sizeHint adds up the cell widths that paintEvent later steps through,
 * so both must go on measuring with _cellWidth and the widget's font.
 */
#include "screens/connection_time.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace tessaril::app {

QString formatConnectionDuration(std::chrono::microseconds duration) {
  // The cast drops the fraction: 3,725,900,000 µs is 3725 s and reads 01:02:05.
  const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  const qint64 hours = seconds / 3600;
  return QStringLiteral("%1:%2:%3")
      .arg(hours, 2, 10, QLatin1Char('0'))
      .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

TimeText::TimeText(QWidget* parent) : QWidget(parent) {
  QFont f;
  f.setPixelSize(26);
  f.setWeight(QFont::DemiBold);
  setFont(f);
  setFixedHeight(34);
}

void TimeText::setText(const QString& text, const QColor& color) {
  if (text == _text && color == _color) return;
  // Digits are all as wide, so the layout need only hear of a change in length.
  const bool resized = text.size() != _text.size();
  _text = text;
  _color = color;
  if (resized) updateGeometry();
  update();
}

QSize TimeText::sizeHint() const {
  qreal w = 0;
  for (QChar ch : _text) w += _cellWidth(ch);
  return {int(std::ceil(w)) + 2, 34};
}

void TimeText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(_color);
  p.setFont(font());
  // sizeHint holds 2 spare pixels; adding them back centres the cells alone.
  qreal x = (width() - sizeHint().width() + 2) / 2.0;
  for (QChar ch : _text) {
    const qreal w = _cellWidth(ch);
    p.drawText(QRectF(x, 0, w, height()), Qt::AlignCenter, QString(ch));
    x += w;
  }
}

qreal TimeText::_cellWidth(QChar ch) const {
  const QFontMetricsF fm(font());
  // The extra 2 px keep a colon off the digits beside it.
  if (!ch.isDigit()) return fm.horizontalAdvance(ch) + 2;
  qreal w = 0;
  for (char d = '0'; d <= '9'; ++d) w = std::max(w, fm.horizontalAdvance(QLatin1Char(d)));
  return w;
}

}  // namespace tessaril::app
