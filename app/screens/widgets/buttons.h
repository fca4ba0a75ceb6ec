#pragma once

// The theme's buttons: the filled or outlined button, the flat icon button and the list row.

#include <QAbstractButton>
#include <QColor>
#include <QSize>
#include <QString>

#include "core/theme/app_theme.h"

class QEnterEvent;

namespace tessaril::app {

class Spinner;

// Enter and keypad Enter press `button` while it has the focus, as Space does: on Windows every
// focused button answers Enter.
void pressOnEnter(QAbstractButton* button);

// Filled or outlined button of the theme, with an optional leading icon and a busy state that
// replaces the label by a spinner.
class Button : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Variant { filled, outlined };
  Button(Variant variant, QWidget* parent = nullptr);
  void setTheme(const AppTheme& theme);
  void setIconName(const QString& name);
  void setBusy(bool busy);
  bool isBusy() const { return _busy; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  const ButtonStyle& _style() const;
  Variant _variant;
  const AppTheme* _theme;
  QString _iconName;
  bool _busy = false;
  bool _hover = false;
  Spinner* _spinner;
};

// A flat icon button (title bar, dialog close buttons) with an optional hover tint.
class IconButton : public QAbstractButton {
  Q_OBJECT

 public:
  IconButton(const QString& iconName, QSize size, int iconSize, QWidget* parent = nullptr);
  void setIconName(const QString& name);
  QString iconName() const { return _iconName; }
  void setIconColor(const QColor& color);
  void setHoverColor(const QColor& color, qreal opacity);
  // The icon's colour under the pointer; the usual one when not set.
  void setHoverIconColor(const QColor& color);
  QSize sizeHint() const override { return _size; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QString _iconName;
  QSize _size;
  int _iconSize;
  QColor _iconColor;
  QColor _hoverColor;
  QColor _hoverIconColor;
  bool _hover = false;
};

// A compact list row of a dialog: icon, then text; the whole row is the button. A checkable row
// is a setting: a switch at its end shows whether it is on, and a click or Space flips it. A row
// with a subtitle shows it in smaller type under the text, wrapped, and grows to fit it.
class ListItem : public QAbstractButton {
  Q_OBJECT

 public:
  ListItem(const QString& iconName, QWidget* parent = nullptr);
  // The icon takes the text's colour unless given its own.
  void setColors(const QColor& foreground, const QColor& hover, const QColor& icon = {});
  // The switch's track when on and when off; its knob is white.
  void setSwitchColors(const QColor& on, const QColor& off);
  // Empty: none, and the row keeps its one-line height.
  void setSubtitle(const QString& text, const QColor& color);
  QString subtitle() const { return _subtitle; }
  QColor foreground() const { return _fg; }
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return !_subtitle.isEmpty(); }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  void _paintSwitch(QPainter& p, const QRectF& track) const;
  // Where the text and the subtitle go in a row `width` wide.
  QRectF _textRect(int width) const;
  QFont _subtitleFont() const;

  QString _iconName;
  QString _subtitle;
  QColor _fg, _hoverFill, _icon, _switchOn, _switchOff, _subtitleColor;
  bool _hover = false;
};

}  // namespace tessaril::app
