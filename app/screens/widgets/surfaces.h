#pragma once

// The theme's surfaces: the rounded card and the divider line.

#include <QColor>
#include <QWidget>

#include "core/theme/app_theme.h"

namespace tessaril::app {

// Rounded surface with a 1-pixel border; lay children out inside it.
class Card : public QWidget {
  Q_OBJECT

 public:
  explicit Card(QWidget* parent = nullptr);
  void setTheme(const AppTheme& theme);
  // Overrides the card colours (the error box uses red tones).
  void setColors(const QColor& fill, const QColor& border, qreal radius);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor _fill, _border;
  qreal _radius = 16;
};

// A thin rule between rows, in the theme's divider colour.
class Divider : public QWidget {
  Q_OBJECT

 public:
  explicit Divider(QWidget* parent = nullptr);
  void setTheme(const AppTheme& theme);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor _color;
};

// The style sheet of the app's thin vertical scroll bars, with a handle of this colour.
QString thinScrollBarStyle(const QColor& handle);

}  // namespace tessaril::app
