#pragma once

// Icons of the bundled set: drawn in one colour at any size, and as a widget.

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace tessaril::app {

// Icon `name` of the bundled set (":/icons/<name>.svg") drawn in one colour at `size` logical
// pixels for a screen with the given device pixel ratio.
QPixmap iconPixmap(const QString& name, const QColor& color, int size, qreal dpr = 1.0);

// A single-colour icon from the bundled set.
class IconView : public QWidget {
  Q_OBJECT

 public:
  IconView(QString name, int size, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  QString iconName() const { return _name; }
  QColor color() const { return _color; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString _name;
  QColor _color;
  int _size;
};

}  // namespace tessaril::app
