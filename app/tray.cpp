/*
 * Keeps an icon in the notification area in step with the connection, profile and locale
 * providers, and turns clicks and menu items into signals or a connection toggle. Every provider
 * change ends in a refresh, which computes the content anew and hands it to menu and icon. A
 * connection change is first compared with the last state seen, which decides whether a balloon
 * goes out.
 */
#include "tray.h"

#include <QSystemTrayIcon>

#include "providers/providers.h"
#include "screens/tray_menu.h"

namespace tessaril::app {

Tray::Tray(ProviderScope& scope, QObject* parent)
    : QObject(parent),
      _scope(scope),
      _menu(std::make_unique<TrayMenu>()),
      _icon(new QSystemTrayIcon(this)),
      _last(_scope.connectionProvider().value()) {
  _icon->setContextMenu(_menu.get());
  connect(_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) emit showRequested();
  });
  connect(_menu->toggleAction(), &QAction::triggered, this,
          [this] { _scope.connectionProvider().toggleConnection(); });
  connect(_menu->showAction(), &QAction::triggered, this, &Tray::showRequested);
  connect(_menu->quitAction(), &QAction::triggered, this, &Tray::quitRequested);
  connect(&_scope.connectionProvider(), &ConnectionNotifier::changed, this,
          [this] { _connectionChanged(); });
  connect(&_scope.profileProvider(), &ProfileNotifier::changed, this, [this] { _refresh(); });
  connect(&_scope.localeProvider(), &LocaleNotifier::changed, this, [this] { _refresh(); });
  _refresh();
  _icon->show();
}

Tray::~Tray() {
  // The icon is a child object, deleted after the members, so it outlives `_menu`. Hiding it first
  // keeps it from being clicked without its menu.
  _icon->hide();
}

void Tray::notify(const QString& title, const QString& text) {
  _icon->showMessage(title, text, _icon->icon());
  emit notified(title, text);
}

void Tray::_connectionChanged() {
  const VpnConnectionStatePtr& now = _scope.connectionProvider().value();
  if (_last && now) {
    if (auto notice = trayNotice(*_last, *now, _scope.localeProvider().value())) {
      notify(notice->title, notice->text);
    }
  }
  // Stored only after the comparison, and also when null, so a notice always spans two
  // neighbouring states.
  _last = now;
  _refresh();
}

void Tray::_refresh() {
  const VpnConnectionStatePtr& state = _scope.connectionProvider().value();
  const TrayContent content = trayContent(state ? *state : *restingConnectionState(),
                                          isProfileReady(_scope.profileProvider().value()),
                                          _scope.localeProvider().value());
  _menu->setContent(content);
  if (_icon->toolTip() != content.toolTip) _icon->setToolTip(content.toolTip);
  // The icon itself remembers its colour in a property. That is unset at first, so the first
  // refresh draws the icon, and later ones only when the colour changes.
  if (_icon->property("tint").value<QColor>() != content.color) {
    _icon->setProperty("tint", content.color);
    _icon->setIcon(trayIcon(content.color));
  }
}

}  // namespace tessaril::app
