#pragma once

// The theme's text input field.

#include <QWidget>

#include "core/theme/app_theme.h"

class QLineEdit;

namespace tessaril::app {

class IconView;

// Filled input field of the theme: leading icon, frameless line edit, focus border.
class InputField : public QWidget {
  Q_OBJECT

 public:
  InputField(const QString& iconName, QWidget* parent = nullptr);
  void setTheme(const AppTheme& theme);
  QLineEdit* edit() const { return _edit; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  const AppTheme* _theme;
  IconView* _icon;
  QLineEdit* _edit;
};

}  // namespace tessaril::app
