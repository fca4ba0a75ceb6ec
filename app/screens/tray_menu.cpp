/*
 * Turns tunnel states into what the notification-area icon presents. trayContent describes one
 * state, trayNotice compares two successive states, and TrayMenu copies a TrayContent into its
 * actions. Nothing here remembers earlier states or handles clicks: the caller supplies both
 * states and connects the actions.
 */
#include "screens/tray_menu.h"

#include <QAction>

#include "core/l10n.h"
#include "models/failure.h"
#include "screens/connection_button.h"
#include "screens/connection_time.h"
#include "screens/widgets/icon.h"

namespace tessaril::app {

TrayContent trayContent(const VpnConnectionState& state, bool profileReady, const QString& lang) {
  TrayContent content;
  content.state = t(connectionStatusKey(state), lang);
  content.toolTip = t(QStringLiteral("appTitle"), lang) + QLatin1Char('\n') + content.state;
  if (state.status() == VpnStatus::connected) {
    content.toolTip += QStringLiteral(" · ") + formatConnectionDuration(state.connectionDuration());
  }
  content.action = connectionAction(state.status(), profileReady);
  // The item names what it would do even while it cannot act.
  const bool ends = connectionAction(state.status(), true) == ConnectionAction::disconnect;
  content.toggle =
      t(ends ? QStringLiteral("disconnectAction") : QStringLiteral("connectAction"), lang);
  content.show = t(QStringLiteral("trayShow"), lang);
  content.quit = t(QStringLiteral("trayQuit"), lang);
  // An error turns the icon red only while disconnected; in other states the state's own colour
  // wins.
  content.color = state.errorMessage() && state.status() == VpnStatus::disconnected
                      ? fixed_colors::kRed
                      : stateColor(state.status(), profileReady);
  return content;
}

// The drop is tested first, so a repair that ends disconnected is reported as a drop. From one
// healing state to another, or from connected to connected without healing, nothing is returned.
std::optional<TrayNotice> trayNotice(const VpnConnectionState& before,
                                     const VpnConnectionState& after, const QString& lang) {
  const bool wasUp = before.status() == VpnStatus::connected || isHealing(before);
  if (!wasUp) return std::nullopt;
  const QString title = t(QStringLiteral("appTitle"), lang);
  if (after.status() == VpnStatus::disconnected) {
    QString text = t(QStringLiteral("noticeDropped"), lang);
    if (after.errorMessage()) {
      // A recognised failure shows its translated headline, another one its raw message.
      const std::optional<QString> headline = failureHeadlineKey(*after.errorMessage());
      text += QLatin1Char('\n') + (headline ? t(*headline, lang) : *after.errorMessage());
    }
    return TrayNotice{title, text};
  }
  if (isHealing(after) && !isHealing(before)) {
    return TrayNotice{title, t(QStringLiteral("noticeReconnecting"), lang)};
  }
  if (after.status() == VpnStatus::connected && isHealing(before)) {
    return TrayNotice{title, t(QStringLiteral("noticeReconnected"), lang)};
  }
  return std::nullopt;
}

// Drawn separately at each side length, so the common sizes need no scaling.
QIcon trayIcon(const QColor& color) {
  QIcon icon;
  for (const int side : {16, 20, 24, 32, 40, 48, 64}) {
    icon.addPixmap(iconPixmap(QStringLiteral("shield-check"), color, side));
  }
  return icon;
}

// The texts stay empty until the first setContent. The menu owns the actions.
TrayMenu::TrayMenu(QWidget* parent) : QMenu(parent) {
  setObjectName(QStringLiteral("trayMenu"));
  _state = addAction(QString());
  _state->setEnabled(false);
  addSeparator();
  _toggle = addAction(QString());
  _show = addAction(QString());
  addSeparator();
  _quit = addAction(QString());
}

void TrayMenu::setContent(const TrayContent& content) {
  _state->setText(content.state);
  // A connected tunnel brings new content every second; the picture changes only with the colour.
  if (_state->data().value<QColor>() != content.color) {
    // The action's data remembers the colour last drawn. It starts unset and reads as an invalid
    // QColor, which differs from a valid colour, so the first call draws the icon.
    _state->setData(content.color);
    _state->setIcon(trayIcon(content.color));
  }
  _toggle->setText(content.toggle);
  _toggle->setEnabled(content.action != ConnectionAction::none);
  _show->setText(content.show);
  _quit->setText(content.quit);
}

}  // namespace tessaril::app
