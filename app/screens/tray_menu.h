#pragma once

// What the notification-area icon shows for a state of the tunnel: its colour, tooltip and menu.

#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QString>
#include <optional>

#include "models/vpn_connection_state.h"
#include "providers/providers.h"

class QAction;

namespace tessaril::app {

// The icon's texts and the connect item's action for one state, profile and language.
struct TrayContent {
  QString state;    // the menu's first line (disabled)
  QString toolTip;  // "Tessaril VPN", the state, and the connection time while connected
  QString toggle;   // "Connect" or "Disconnect"
  // What the connect item does: exactly what the home screen's button does; none → disabled.
  ConnectionAction action = ConnectionAction::none;
  QString show;  // "Show Tessaril VPN"
  QString quit;
  QColor color;  // the shield's tint: the state's colour, red when the state carries an error
};

TrayContent trayContent(const VpnConnectionState& state, bool profileReady, const QString& lang);

// A notice the icon shows when the tunnel changed on its own: dropped (with its reason), being
// repaired, or up again after a repair. Nothing for any other change, the user's own included: a
// disconnect the user asks for passes through "disconnecting", a failed connect was never up.
struct TrayNotice {
  QString title;
  QString text;
};
std::optional<TrayNotice> trayNotice(const VpnConnectionState& before,
                                     const VpnConnectionState& after, const QString& lang);

// The shield tinted in `color`, at the sizes a notification area asks for.
QIcon trayIcon(const QColor& color);

// The icon's menu: the state line, the connect item, "Show Tessaril VPN", "Quit".
class TrayMenu : public QMenu {
  Q_OBJECT
 public:
  explicit TrayMenu(QWidget* parent = nullptr);
  void setContent(const TrayContent& content);

  QAction* stateAction() const { return _state; }
  QAction* toggleAction() const { return _toggle; }
  QAction* showAction() const { return _show; }
  QAction* quitAction() const { return _quit; }

 private:
  QAction* _state;
  QAction* _toggle;
  QAction* _show;
  QAction* _quit;
};

}  // namespace tessaril::app
