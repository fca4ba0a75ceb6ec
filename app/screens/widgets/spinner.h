#pragma once

// The ring that turns while the app waits (the setup check, a busy button).

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace tessaril::app {

// Indeterminate progress ring; turns only while visible.
class Spinner : public QWidget {
  Q_OBJECT

 public:
  Spinner(int diameter, qreal strokeWidth, QWidget* parent = nullptr);
  void setColor(const QColor& color);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QVariantAnimation* _anim;
  QColor _color;
  qreal _stroke;
};

}  // namespace tessaril::app
