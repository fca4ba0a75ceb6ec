/*
 * Renders bundled SVG icons in a single colour and keeps the results in Qt's global pixmap cache.
 * IconView asks for its pixmap at each paint, so a new colour or a move to a screen with another
 * pixel ratio needs no extra bookkeeping.
 */
#include "screens/widgets/icon.h"

#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

// The icons live in a static library, whose resources must be registered by hand.
static bool initIconResources() {
  // This macro must be used outside any namespace, hence the global function.
  Q_INIT_RESOURCE(icons);
  return true;
}

namespace tessaril::app {

QPixmap iconPixmap(const QString& name, const QColor& color, int size, qreal dpr) {
  static const bool resourcesReady = initIconResources();
  Q_UNUSED(resourcesReady);
  // Everything that changes the pixels is part of the key, alpha included.
  const QString key =
      QStringLiteral("icon:%1:%2:%3:%4").arg(name).arg(color.rgba()).arg(size).arg(dpr);
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  // Device pixels: size 20 at a ratio of 1.5 gives 30.
  const int px = qRound(size * dpr);
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The block ends the painter before the image is moved from.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
    renderer.render(&p, QRectF(0, 0, px, px));
    // SourceIn keeps the drawn alpha and replaces the colour, so the SVG's own colours do not
    // matter.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), color);
  }
  QPixmap pixmap = QPixmap::fromImage(std::move(image));
  // Makes the pixmap measure `size` logical pixels again when drawn.
  pixmap.setDevicePixelRatio(dpr);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

IconView::IconView(QString name, int size, QWidget* parent)
    : QWidget(parent), _name(std::move(name)), _color(Qt::black), _size(size) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setColor(const QColor& color) {
  if (_color == color) return;
  _color = color;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, iconPixmap(_name, _color, _size, devicePixelRatioF()));
}

}  // namespace tessaril::app
