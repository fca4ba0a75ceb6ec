#pragma once

// The app's icon in the notification area: the state's colour, tooltip, menu and notices.

#include <QObject>
#include <memory>

#include "models/vpn_connection_state.h"

class QSystemTrayIcon;

namespace tessaril::app {

class ProviderScope;
class TrayMenu;

// Present from construction until destruction. Its connect item does what the home screen's button
// does; "Show Tessaril VPN" and a left click ask for the window, "Quit" for the end of the app.
class Tray : public QObject {
  Q_OBJECT

 public:
  explicit Tray(ProviderScope& scope, QObject* parent = nullptr);
  ~Tray() override;

  QSystemTrayIcon* icon() const { return _icon; }
  TrayMenu* menu() const { return _menu.get(); }
  // A balloon from the icon.
  void notify(const QString& title, const QString& text);

 signals:
  void showRequested();
  // A balloon went out (tests watch this).
  void notified(const QString& title, const QString& text);
  void quitRequested();

 private:
  void _refresh();
  void _connectionChanged();

  ProviderScope& _scope;
  std::unique_ptr<TrayMenu> _menu;  // a menu has no parent widget here
  QSystemTrayIcon* _icon;
  VpnConnectionStatePtr _last;
};

}  // namespace tessaril::app
