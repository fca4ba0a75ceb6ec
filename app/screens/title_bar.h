#pragma once

// The title bar of the frameless window, and its language buttons.

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "core/theme/app_theme.h"
#include "screens/widgets/buttons.h"
#include "screens/window_buttons.h"

namespace tessaril::app {

// One language's short name in the title bar, tinted while it is the language shown.
class LangButton : public QAbstractButton {
  Q_OBJECT

 public:
  LangButton(const QString& label, QWidget* parent = nullptr);
  // Active: the accent's text colour on its tint; otherwise the theme's grey text.
  void setActive(bool active, const AppTheme& theme);
  bool isActive() const { return _active; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool _active = false;
  QColor _activeText, _inactiveText;
};

// The app's own title bar: theme switch, languages, window buttons; drags the window.
class TitleBar : public QWidget {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> toggleTheme;
    std::function<void(const QString&)> setLocale;
  };
  TitleBar(Actions actions, QWidget* parent = nullptr);
  void setState(const AppTheme& theme, bool dark, const QString& languageCode);

  IconButton* themeButton() const { return _theme; }
  LangButton* langButton(const QString& code) const;
  IconButton* minimizeButton() const { return _windowButtons->minimizeButton(); }
  IconButton* maximizeButton() const { return _windowButtons->maximizeButton(); }
  IconButton* closeButton() const { return _windowButtons->closeButton(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  Actions _actions;
  QColor _background;
  IconButton* _theme;
  LangButton* _langs[3];
  WindowButtons* _windowButtons;
};

}  // namespace tessaril::app
