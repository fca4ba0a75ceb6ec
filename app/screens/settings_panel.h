#pragma once

// The settings panel and where its links lead.

#include <QString>
#include <QUrl>
#include <array>
#include <functional>
#include <utility>

#include "screens/widgets/buttons.h"
#include "screens/widgets/modal_sheet.h"

class QLabel;

namespace tessaril::app {

class Divider;
class IconView;
class ProviderScope;
class SwitchNotifier;

struct SettingsOptions {
  QUrl website;
  QUrl contact;  // the website with the path "/contact/"
  // Opens an address in the default browser; failures show nothing.
  std::function<void(const QUrl&)> openUrl;

  SettingsOptions();
};

// Small modal panel: the tunnel's switches ("Reconnect automatically", "Block IPv6 while
// connected", "Kill switch"; each only while the service understands it), the app's ("Close to
// notification area" where the desktop has one, "Start with Windows" on Windows, "Connect on
// start"), delete the profile,
// open the website and contact page, uninstall the service, and the version line.
class SettingsPanel : public ModalSheet {
  Q_OBJECT

 public:
  SettingsPanel(ProviderScope& scope, QWidget* host, SettingsOptions options = {});

  ListItem* autoReconnectItem() const { return _autoReconnect; }
  ListItem* blockIpv6Item() const { return _blockIpv6; }
  ListItem* killSwitchItem() const { return _killSwitch; }
  ListItem* closeToTrayItem() const { return _closeToTray; }
  ListItem* startWithWindowsItem() const { return _startWithWindows; }
  ListItem* connectOnStartItem() const { return _connectOnStart; }
  ListItem* deleteItem() const { return _delete; }
  ListItem* websiteItem() const { return _website; }
  ListItem* contactItem() const { return _contact; }
  ListItem* uninstallItem() const { return _uninstall; }
  QLabel* titleLabel() const { return _title; }
  QLabel* versionLabel() const { return _version; }
  QLabel* desktopHeading() const { return _desktopHeading; }
  SheetScrollArea* scrollArea() const { return _scrollArea; }
  IconButton* closeButton() const { return _close; }

 protected:
  // The website item: the delete item acts at once, so it is never where a keyboard user starts.
  QWidget* firstFocus() const override;

 private:
  void _refresh();
  void _uninstallService();
  // Each switch row with the holder of its setting.
  std::array<std::pair<ListItem*, SwitchNotifier*>, 6> _switches() const;

  ProviderScope& _scope;
  SettingsOptions _options;
  IconView* _icon;
  QLabel* _title;
  IconButton* _close;
  Divider* _topDivider;
  ListItem* _autoReconnect;
  ListItem* _blockIpv6;
  ListItem* _killSwitch;
  ListItem* _closeToTray;
  ListItem* _startWithWindows;
  ListItem* _connectOnStart;
  Divider* _settingDivider;
  ListItem* _delete;
  Divider* _deleteDivider;
  ListItem* _website;
  ListItem* _contact;
  Divider* _bottomDivider;
  ListItem* _uninstall;
  QLabel* _version;
  QLabel* _desktopHeading;
  SheetScrollArea* _scrollArea;
};

}  // namespace tessaril::app
