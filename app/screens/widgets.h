#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "core/theme/app_theme.h"

class QLineEdit;
class QVariantAnimation;

namespace tessaril::app {

// Icon `name` of the bundled set (":/icons/<name>.svg") drawn in one colour at `size` logical
// pixels for a screen with the given device pixel ratio.
QPixmap iconPixmap(const QString& name, const QColor& color, int size, qreal dpr = 1.0);

void applyTextStyle(QLabel* label, const TextStyle& style);
void applyTextStyle(QLabel* label, const TextStyle& style, const QColor& color);

// Keyboard focus is drawn only while the keyboard is in use: a key press shows the ring on the
// focused control, a mouse press hides it again. Widgets that draw a ring call this when built.
void trackFocusVisibility();
// Whether `widget` has the focus and it came from the keyboard.
bool focusRingShown(const QWidget* widget);
// The focus ring: 2 px in the primary colour, just inside `rect`.
void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius);

// `text` broken into lines no wider than `width` in `font`, each paragraph's lines about equally
// long: the fewest lines plain word wrapping needs, at the narrowest width that still gives that
// many. No line is left holding a lone short word (or two kana); line breaks of `text` stay.
QStringList balancedLines(const QString& text, const QFont& font, int width);

// A word-wrapped label whose lines are balanced for its width (see balancedLines). With an HTML
// frame (a "%1" in it takes the lines), the text is shown as rich text.
class BalancedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit BalancedLabel(QWidget* parent = nullptr);
  void setPlainText(const QString& text, const QString& htmlFrame = {});
  QString plainText() const { return _text; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _wrap();
  QString _text;
  QString _frame;
};

// A single-colour icon from the bundled set.
class IconView : public QWidget {
  Q_OBJECT

 public:
  IconView(QString name, int size, QWidget* parent = nullptr);
  void setIcon(const QString& name);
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

// Indeterminate progress ring; turns only while visible.
class Spinner : public QWidget {
  Q_OBJECT

 public:
  Spinner(int diameter, qreal strokeWidth, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  bool isSpinning() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QVariantAnimation* _anim;
  QColor _color;
  qreal _stroke;
};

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

// A flat icon button (title bar, dialog close buttons) with an optional hover tint.
class IconButton : public QAbstractButton {
  Q_OBJECT

 public:
  IconButton(const QString& iconName, QSize size, int iconSize, QWidget* parent = nullptr);
  void setIconName(const QString& name);
  QString iconName() const { return _iconName; }
  void setIconColor(const QColor& color);
  void setHoverColor(const QColor& color, qreal opacity);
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
  bool _hover = false;
};

// A compact list row of a dialog: icon, then text; the whole row is the button.
class ListItem : public QAbstractButton {
  Q_OBJECT

 public:
  ListItem(const QString& iconName, QWidget* parent = nullptr);
  void setColors(const QColor& foreground, const QColor& hover);
  QColor foreground() const { return _fg; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QString _iconName;
  QColor _fg, _hoverFill;
  bool _hover = false;
};

// Moves the window by a drag that starts on `handle` itself rather than on one of its controls:
// the window manager moves it where it can; elsewhere the window follows the pointer.
class WindowDragger : public QObject {
  Q_OBJECT

 public:
  explicit WindowDragger(QWidget* handle);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _handle;
  QPoint _offset;
  bool _manual = false;
};

// Modal dialog frame shared by the import dialog and the settings panel: a rounded card over a
// dimmed copy of the window; a click outside the card closes it.
// Tab stays inside the open sheet; when it closes the focus goes back where it was.
class ModalSheet : public QWidget {
  Q_OBJECT

 public:
  ModalSheet(QWidget* host, int maxWidth);
  void setTheme(const AppTheme& theme);
  QWidget* body() const { return _card; }
  void open();
  // The sheet's controls in Tab order.
  QList<QWidget*> focusChain() const;

 protected:
  // The control that takes the focus when the sheet opens; the first one by default.
  virtual QWidget* firstFocus() const;

  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void _place();
  Card* _card;
  int _maxWidth;
  QPointer<QWidget> _returnFocus;
};

}  // namespace tessaril::app
