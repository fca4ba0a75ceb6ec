#pragma once

// The connection time: its text and the widget that shows it with digits of equal width.

#include <QColor>
#include <QString>
#include <QWidget>
#include <chrono>

namespace tessaril::app {

// HH:MM:SS with at least two hour digits and no upper bound.
QString formatConnectionDuration(std::chrono::microseconds duration);

// The connection time with digits of equal width: every digit is centred in a cell as wide as
// the widest digit.
class TimeText : public QWidget {
  Q_OBJECT

 public:
  explicit TimeText(QWidget* parent);
  void setText(const QString& text, const QColor& color);
  QString text() const { return _text; }
  QColor color() const { return _color; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal _cellWidth(QChar ch) const;
  QString _text;
  QColor _color;
};

}  // namespace tessaril::app
