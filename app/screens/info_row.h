#pragma once

// One row of the home screen's server card.

#include <QString>
#include <QWidget>

#include "core/theme/app_theme.h"

namespace tessaril::app {

// One row of the server card: grey label at the start, value at the end, cut with an ellipsis.
class InfoRow : public QWidget {
  Q_OBJECT

 public:
  explicit InfoRow(QWidget* parent);
  void set(const QString& label, const QString& value, bool last, const AppTheme& theme);
  QString summary() const { return _label + QLatin1Char('=') + _value; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString _label, _value;
  bool _last = false;
  const AppTheme* _theme = nullptr;
};

}  // namespace tessaril::app
