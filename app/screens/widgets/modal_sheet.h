#pragma once

// The frame of the app's modal dialogs.

#include <QList>
#include <QPointer>
#include <QWidget>

#include "core/theme/app_theme.h"
#include "screens/widgets/surfaces.h"

namespace tessaril::app {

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
