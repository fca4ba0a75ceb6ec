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
  IconButton* minimizeButton() const { return _min; }
  IconButton* maximizeButton() const { return _max; }
  IconButton* closeButton() const { return _close; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  IconButton* _windowButton(const QString& icon, std::function<void()> tap,
                            const QColor& hoverColor = {});
  void _toggleMaximized();
  void _syncMaximizeIcon();

  Actions _actions;
  QColor _background;
  IconButton* _theme;
  LangButton* _langs[3];
  IconButton* _min;
  IconButton* _max;
  IconButton* _close;
  QPointer<QWidget> _watchedWindow;
};

}  // namespace tessaril::app
