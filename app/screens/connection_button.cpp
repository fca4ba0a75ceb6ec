#include "screens/connection_button.h"

#include <QImage>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>

#include "screens/widgets/focus_ring.h"
#include "screens/widgets/icon.h"

namespace tessaril::app {

using namespace fixed_colors;

QColor stateColor(VpnStatus status, bool profileReady) {
  switch (status) {
    case VpnStatus::connecting:
    case VpnStatus::disconnecting:
      return kOrange;
    case VpnStatus::connected:
      return kGreen;
    case VpnStatus::disconnected:
      break;
  }
  return profileReady ? kAccent : kGrey;
}

bool isHealing(const VpnConnectionState& state) {
  return state.healing() != VpnHealing::none;
}

QString connectionStatusKey(const VpnConnectionState& state) {
  switch (state.healing()) {
    case VpnHealing::reconnecting:
      return QStringLiteral("reconnecting");
    case VpnHealing::waitingForNetwork:
      return QStringLiteral("waitingForNetwork");
    case VpnHealing::none:
      break;
  }
  return vpnStatusName(state.status());
}

void ArcPainter::paint(QPainter& canvas, QSizeF size) const {
  QPen pen(withOpacity(_color, 0.5), 3);
  pen.setCapStyle(Qt::RoundCap);
  canvas.setPen(pen);
  canvas.setBrush(Qt::NoBrush);
  const QRectF box(0, 0, size.width(), size.height());
  // Qt counts angles counter-clockwise in 1/16 degree; these arcs run clockwise from 0 and 180.
  const int sweep = -126 * 16;
  canvas.drawArc(box, 0, sweep);
  canvas.drawArc(box, 180 * 16, sweep);
}

namespace {
constexpr qreal kArea = 160;
constexpr qreal kDisc = 105;
constexpr qreal kArcBox = 150;
constexpr qreal kFixedRing = 130;
constexpr qreal kFocusRing = 116;

}  // namespace

// Drawn by hand because the raster engine hands a thin ring of this size to its thread pool,
// which costs ten times the pixels at every pulse step.
void paintRing(QImage& image, QPointF centre, qreal outer, qreal width, QColor color) {
  image.fill(Qt::transparent);
  const qreal inner = outer - width;
  auto coverage = [](qreal edge, qreal distance) {
    return std::clamp(edge - distance + 0.5, 0.0, 1.0);
  };
  const int top = std::max(0, int(centre.y() - outer) - 1);
  const int bottom = std::min(image.height() - 1, int(centre.y() + outer) + 1);
  const qreal reach = outer + 1, holeRadius = std::max(0.0, inner - 1);
  for (int y = top; y <= bottom; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    const qreal dy = y + 0.5 - centre.y();
    // Only the pixels near the ring: the row's span of the outer circle less that of the inner.
    const qreal half = std::sqrt(std::max(0.0, reach * reach - dy * dy));
    const qreal hole = holeRadius > std::abs(dy) ? std::sqrt(holeRadius * holeRadius - dy * dy) : 0;
    const int left = std::max(0, int(centre.x() - half) - 1);
    const int right = std::min(image.width() - 1, int(centre.x() + half) + 1);
    const int holeFrom = int(std::ceil(centre.x() - hole)) + 1;
    const int holeTo = int(std::floor(centre.x() + hole)) - 2;
    for (int x = left; x <= right; ++x) {
      if (x >= holeFrom && x <= holeTo) {
        x = holeTo;  // over the hole in the middle
        continue;
      }
      const qreal dx = x + 0.5 - centre.x();
      const qreal distance = std::sqrt(dx * dx + dy * dy);
      const qreal alpha = color.alphaF() * (coverage(outer, distance) - coverage(inner, distance));
      if (alpha <= 0) continue;
      line[x] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), qRound(alpha * 255)));
    }
  }
}

ConnectionButton::ConnectionButton(QWidget* parent) : QWidget(parent) {
  setFixedSize(int(kArea), int(kArea));
  setObjectName(QStringLiteral("connectionButton"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  trackFocusVisibility();
}

void ConnectionButton::setState(VpnStatus status, bool profileReady) {
  const ArcPainter arcs(stateColor(status, profileReady));
  const bool changed = arcs.shouldRepaint(_arcs) || status != _status;
  _arcs = arcs;
  _status = status;
  _clickable = profileReady;
  // Like a disabled button, a button without a ready profile takes no focus.
  if (_clickable) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  } else {
    unsetCursor();
    setFocusPolicy(Qt::NoFocus);
    if (hasFocus()) focusNextChild();
  }
  if (changed) update();
}

void ConnectionButton::setBackground(const QColor& color) {
  if (_background == color) return;
  _background = color;
  update();
}

void ConnectionButton::setRotation(qreal value) {
  _rotation = value;
  if (_status == VpnStatus::connecting || _status == VpnStatus::disconnecting) update();
}

void ConnectionButton::setPulse(qreal value) {
  // The faint ring grows 16 px over 1.5 s: repaint only when its diameter has moved a whole pixel
  // (its radius half a pixel, smoothed by anti-aliasing), whatever pace the caller steps at.
  const qreal step = std::round(value * 16) / 16;
  if (step == _pulse) return;
  _pulse = step;
  if (_status == VpnStatus::connected) update();
}

void ConnectionButton::mouseReleaseEvent(QMouseEvent* event) {
  if (_clickable && event->button() == Qt::LeftButton &&
      rect().contains(event->position().toPoint())) {
    emit clicked();
  }
}

void ConnectionButton::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (_clickable && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) {
    if (!event->isAutoRepeat()) emit clicked();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The pulsing ring at its present size, in an image reused from frame to frame.
const QImage& ConnectionButton::_ring(QColor color) const {
  const qreal dpr = devicePixelRatioF();
  const int side = qRound(kArea * dpr);
  if (_ringImage.width() != side) {
    _ringImage = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
  }
  _ringImage.setDevicePixelRatio(dpr);
  const qreal outer = (140 + 16 * _pulse) / 2;
  paintRing(_ringImage, QPointF(side, side) / 2, outer * dpr, 2 * dpr, color);
  return _ringImage;
}

// The fixed ring and the disc with its glow change only with the state colour, so they are
// painted once per colour and reused by every animation frame.
QPixmap ConnectionButton::_disc() const {
  const qreal dpr = devicePixelRatioF();
  const QColor color = _arcs.color();
  if (!_discCache.isNull() && _discCacheColor == color && _discCache.devicePixelRatio() == dpr) {
    return _discCache;
  }
  QPixmap pm(qRound(kArea * dpr), qRound(kArea * dpr));
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(kArea / 2, kArea / 2);

  p.setPen(QPen(withOpacity(color, 0.2), 3));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, (kFixedRing - 3) / 2, (kFixedRing - 3) / 2);

  // Glow: a circle 2 px larger than the disc, blurred with the sigma of a 20 px blur radius.
  const qreal shadowRadius = kDisc / 2 + 2;
  const qreal sigma = 20 * 0.57735 + 0.5;
  QRadialGradient glow(c, kArea / 2);
  const QColor glowColor = withOpacity(color, 0.25);
  for (int i = 0; i <= 24; ++i) {
    const qreal d = kArea / 2 * i / 24;
    const qreal a = 0.5 * std::erfc((d - shadowRadius) / (sigma * std::sqrt(2.0)));
    glow.setColorAt(qreal(i) / 24, withOpacity(glowColor, a));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  p.drawEllipse(c, kArea / 2, kArea / 2);

  const QRectF disc(c.x() - kDisc / 2, c.y() - kDisc / 2, kDisc, kDisc);
  QLinearGradient fill(disc.topLeft(), disc.bottomRight());
  fill.setColorAt(0, color);
  fill.setColorAt(1, withOpacity(color, 0.8));
  p.setBrush(fill);
  p.drawEllipse(disc);
  p.drawPixmap(QPointF(c.x() - 20, c.y() - 20),
               iconPixmap(QStringLiteral("power"), Qt::white, 40, dpr));
  p.end();
  _discCache = pm;
  _discCacheColor = color;
  return pm;
}

void ConnectionButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _background);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor color = _arcs.color();
  const QPointF c(kArea / 2, kArea / 2);
  p.setBrush(Qt::NoBrush);

  if (_status == VpnStatus::connected) {
    p.drawImage(QPointF(0, 0), _ring(withOpacity(color, 0.15)));
  }
  if (_status == VpnStatus::connecting || _status == VpnStatus::disconnecting) {
    p.save();
    p.translate(c);
    p.rotate(_rotation * 360);
    p.translate(-kArcBox / 2, -kArcBox / 2);
    _arcs.paint(p, QSizeF(kArcBox, kArcBox));
    p.restore();
  }
  p.drawPixmap(0, 0, _disc());
  if (focusRingShown(this)) {
    // In the gap between the disc and the fixed ring.
    const qreal d = kFocusRing + 2;
    paintFocusRing(p, QRectF(c.x() - d / 2, c.y() - d / 2, d, d), d / 2);
  }
}

}  // namespace tessaril::app
