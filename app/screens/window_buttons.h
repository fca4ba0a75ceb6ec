#pragma once

// The window's own minimise, maximise/restore and close buttons, for the frameless window.

#include <QPointer>
#include <QString>
#include <QWidget>

#include "screens/widgets/buttons.h"

namespace tessaril::app {

// Minimise, maximise or restore (optional) and close, in a row, with tooltips and accessible names
// in the user's language; close turns Windows' red under the pointer.
class WindowButtons : public QWidget {
  Q_OBJECT

 public:
  WindowButtons(bool withMaximize, QWidget* parent = nullptr);
  void setLanguage(const QString& languageCode);
  void setIconColor(const QColor& color);
  void toggleMaximized();

  IconButton* minimizeButton() const { return _min; }
  IconButton* maximizeButton() const { return _max; }  // nullptr without one
  IconButton* closeButton() const { return _close; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  IconButton* _button(const QString& icon, void (WindowButtons::*tap)());
  void _minimize();
  void _closeWindow();
  void _syncMaximize();

  IconButton* _min;
  IconButton* _max = nullptr;
  IconButton* _close;
  QString _language = QStringLiteral("ja");
  QPointer<QWidget> _watchedWindow;
};

}  // namespace tessaril::app
