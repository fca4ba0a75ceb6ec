#pragma once

// The home screen's round connection button and the colour that carries the connection state.

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "core/theme/app_theme.h"
#include "models/vpn_connection_state.h"

class QPainter;

namespace tessaril::app {

// A tunnel the service repairs was up and is still the user's: a click ends it, as when connected.
bool isHealing(const VpnConnectionState& state);

// The text key of the state line: the repair under way, else the state word.
QString connectionStatusKey(const VpnConnectionState& state);

// The colour that carries the connection state on the button, its rings and arcs.
QColor stateColor(VpnStatus status, bool profileReady);

// The two open arcs that spin around the button while connecting or disconnecting.
class ArcPainter {
 public:
  explicit ArcPainter(QColor color) : _color(color) {}
  void paint(QPainter& canvas, QSizeF size) const;
  bool shouldRepaint(const ArcPainter& previous) const { return previous._color != _color; }
  QColor color() const { return _color; }

 private:
  QColor _color;
};

// Clears `image` and paints an anti-aliased ring of `width` inside the circle of radius `outer`
// around `centre`, in device pixels, from each pixel's distance to the centre.
void paintRing(QImage& image, QPointF centre, qreal outer, qreal width, QColor color);

// The layered round connection button: pulsing ring, spinning arcs, fixed ring, glowing disc.
class ConnectionButton : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectionButton(QWidget* parent = nullptr);
  void setState(VpnStatus status, bool profileReady);
  // The page colour behind the button: it paints its own background, so an animation frame
  // repaints only the button and not the screen behind it.
  void setBackground(const QColor& color);
  void setRotation(qreal value);
  void setPulse(qreal value);
  QColor color() const { return _arcs.color(); }
  bool isClickable() const { return _clickable; }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Space and Enter press the button, as a click does.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QPixmap _disc() const;
  const QImage& _ring(QColor color) const;
  VpnStatus _status = VpnStatus::disconnected;
  bool _clickable = false;
  QColor _background;
  ArcPainter _arcs{fixed_colors::kGrey};
  qreal _rotation = 0;
  qreal _pulse = 0;
  mutable QPixmap _discCache;
  mutable QColor _discCacheColor;
  mutable QImage _ringImage;
};

}  // namespace tessaril::app
