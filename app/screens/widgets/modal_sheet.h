#pragma once

// The frame of the app's modal dialogs.

#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include "core/theme/app_theme.h"
#include "screens/widgets/surfaces.h"

namespace tessaril::app {

// A sheet's column that asks for the whole height its content wants at its width, and scrolls
// when the window is too short to give it: no row is squeezed in the smallest window.
class SheetScrollArea : public QScrollArea {
  Q_OBJECT

 public:
  explicit SheetScrollArea(QWidget* content, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, 0}; }
  // Thin bar in the theme's outline colour, as the home screen's.
  void setTheme(const AppTheme& theme);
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
  // Scrolls the sheet's column, if it has one, so that the control `w` shows.
  void _bringIntoView(QWidget* w);
  Card* _card;
  int _maxWidth;
  QPointer<QWidget> _returnFocus;
};

}  // namespace tessaril::app
