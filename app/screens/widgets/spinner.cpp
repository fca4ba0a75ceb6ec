/*
 * Paints a faint full ring with a brighter arc that turns and changes length. An endless animation
 * supplies a progress value and requests a repaint at each change; paintEvent derives the arc from
 * that value alone. Showing and hiding the widget start and stop the animation.
 */
#include "screens/widgets/spinner.h"

#include <QPainter>
#include <QVariantAnimation>
#include <cmath>
#include <numbers>

#include "core/theme/app_theme.h"

namespace tessaril::app {

Spinner::Spinner(int diameter, qreal strokeWidth, QWidget* parent)
    : QWidget(parent), _anim(new QVariantAnimation(this)), _color(Qt::white), _stroke(strokeWidth) {
  setFixedSize(diameter, diameter);
  // Clicks pass through to the widget beneath, such as a busy button.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _anim->setStartValue(0.0);
  _anim->setEndValue(1.0);
  _anim->setDuration(1400);
  _anim->setLoopCount(-1);
  connect(_anim, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void Spinner::setColor(const QColor& color) {
  _color = color;
  update();
}

void Spinner::showEvent(QShowEvent*) {
  _anim->start();
}
void Spinner::hideEvent(QHideEvent*) {
  _anim->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Runs from 0 to 1 in each loop. The sweep is 70 degrees at 0, 250 at 0.5 and 70 again at 1,
  // while the start makes two whole turns, so the restart does not show.
  const qreal v = _anim->currentValue().toDouble();
  const QRectF r = QRectF(rect()).adjusted(_stroke / 2 + 0.5, _stroke / 2 + 0.5, -_stroke / 2 - 0.5,
                                           -_stroke / 2 - 0.5);
  p.setPen(QPen(withOpacity(_color, 0.3), _stroke));
  p.drawEllipse(r);
  QPen pen(_color, _stroke);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // The arc grows and shrinks while the whole ring turns.
  const qreal sweep = 70 + 180 * (0.5 - 0.5 * std::cos(v * 2 * std::numbers::pi));
  const qreal start = -v * 720;
  // drawArc counts in sixteenths of a degree, and negative angles run clockwise.
  p.drawArc(r, qRound(start * 16), qRound(-sweep * 16));
}

}  // namespace tessaril::app
