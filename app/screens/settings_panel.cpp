/*
 * Shows the app's settings as a modal sheet: a fixed header over a scrolling list of switches,
 * links and actions. The constructor makes the widgets and wires them once; _refresh() then sets
 * their texts, colours, checked states and visibility from the providers. A click on a switch
 * writes to its holder, and the holder's change signal leads back to _refresh(), so the holders
 * keep the truth and the rows only mirror it. Language, theme, profile and service capability
 * changes take the same way.
 */
#include "screens/settings_panel.h"

#include <tessaril/build_settings.h>

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "core/l10n.h"
#include "platform/desktop_session.h"
#include "providers/providers.h"
#include "screens/widgets/icon.h"
#include "screens/widgets/labels.h"
#include "screens/widgets/surfaces.h"

namespace tessaril::app {

// The contact address is derived from the website member, so website has to be declared before
// contact: members are initialised in declaration order. The leading slash replaces the whole
// path, so a website path of /en/ gives /contact/ and not /en/contact/.
SettingsOptions::SettingsOptions()
    : website(QString::fromUtf8(settings::kWebsiteUrl)),
      contact(website.resolved(QUrl(QStringLiteral("/contact/")))),
      openUrl([](const QUrl& url) { QDesktopServices::openUrl(url); }) {}

SettingsPanel::SettingsPanel(ProviderScope& scope, QWidget* host, SettingsOptions options)
    : ModalSheet(host, 380), _scope(scope), _options(std::move(options)) {
  setObjectName(QStringLiteral("settingsPanel"));
  QWidget* card = body();
  auto* col = new QVBoxLayout(card);
  // The right margin is 4 + 8: the rows' own 8 give way to the scroll bar when it shows.
  col->setContentsMargins(16, 14, 4, 16);
  col->setSpacing(0);

  auto* header = new QHBoxLayout;
  // The 8 on the right adds to the column's 4, so the close button ends 12 from the card's edge,
  // level with the rows.
  header->setContentsMargins(8, 0, 8, 0);
  header->setSpacing(10);
  _icon = new IconView(QStringLiteral("cog"), 22, card);
  _title = new QLabel(card);
  _close = new IconButton(QStringLiteral("close"), QSize(32, 32), 18, card);
  connect(_close, &QAbstractButton::clicked, this, &QWidget::close);
  header->addWidget(_icon);
  header->addWidget(_title, 1);
  header->addWidget(_close);
  col->addLayout(header);
  col->addSpacing(10);

  // Below the header the rows scroll when the window is too short for all of them.
  auto* rows = new QWidget;
  _scrollArea = new SheetScrollArea(rows, card);
  col->addWidget(_scrollArea);
  auto* list = new QVBoxLayout(rows);
  list->setContentsMargins(0, 0, 8, 0);
  connect(_scrollArea->verticalScrollBar(), &QScrollBar::rangeChanged, this,
          [list](int, int max) { list->setContentsMargins(0, 0, max > 0 ? 0 : 8, 0); });
  list->setSpacing(0);

  _topDivider = new Divider(rows);
  _autoReconnect = new ListItem(QStringLiteral("autorenew"), rows);
  _blockIpv6 = new ListItem(QStringLiteral("web-off"), rows);
  _killSwitch = new ListItem(QStringLiteral("shield-lock"), rows);
  _desktopHeading = new QLabel(rows);
  _desktopHeading->setContentsMargins(12, 10, 0, 4);
  _closeToTray = new ListItem(QStringLiteral("window-minimize"), rows);
  _startWithWindows = new ListItem(QStringLiteral("power"), rows);
  _connectOnStart = new ListItem(QStringLiteral("shield-check"), rows);
  // This has to come before the first _refresh(): setChecked() does nothing on a button that is
  // not checkable, and clicked() would then report false each time. The rows left out of this list
  // are plain actions.
  for (ListItem* item : {_autoReconnect, _blockIpv6, _killSwitch, _closeToTray, _startWithWindows,
                         _connectOnStart}) {
    item->setCheckable(true);
  }
  _settingDivider = new Divider(rows);
  _delete = new ListItem(QStringLiteral("delete-outline"), rows);
  _deleteDivider = new Divider(rows);
  _website = new ListItem(QStringLiteral("web"), rows);
  _contact = new ListItem(QStringLiteral("email-outline"), rows);
  _bottomDivider = new Divider(rows);
  _uninstall = new ListItem(QStringLiteral("delete-forever-outline"), rows);
  _version = new QLabel(QStringLiteral("Tessaril VPN v1.0.0"), rows);
  _version->setAlignment(Qt::AlignCenter);

  list->addWidget(_topDivider);
  list->addSpacing(6);
  list->addWidget(_autoReconnect);
  list->addWidget(_blockIpv6);
  list->addWidget(_killSwitch);
  list->addWidget(_desktopHeading);
  list->addWidget(_closeToTray);
  list->addWidget(_startWithWindows);
  list->addWidget(_connectOnStart);
  list->addWidget(_settingDivider);
  list->addWidget(_delete);
  list->addWidget(_deleteDivider);
  list->addWidget(_website);
  list->addWidget(_contact);
  list->addSpacing(6);
  list->addWidget(_bottomDivider);
  list->addSpacing(6);
  list->addWidget(_uninstall);
  list->addSpacing(12);
  list->addWidget(_version);

  // Only the user's own flips: the shown value follows the holder without storing it again.
  for (auto [item, holder] : _switches()) {
    // clicked is used because setChecked() does not emit it, while toggled would also fire from
    // _refresh() and write the shown value back to the holder.
    connect(item, &QAbstractButton::clicked, this, [holder](bool on) { holder->set(on); });
    connect(holder, &SwitchNotifier::changed, this, [this] { _refresh(); });
  }
  // The panel closes straight after the call and does not look at how the deletion went.
  connect(_delete, &QAbstractButton::clicked, this, [this] {
    _scope.profileProvider().deleteProfile();
    close();
  });
  connect(_website, &QAbstractButton::clicked, this,
          [this] { _options.openUrl(_options.website); });
  connect(_contact, &QAbstractButton::clicked, this,
          [this] { _options.openUrl(_options.contact); });
  connect(_uninstall, &QAbstractButton::clicked, this, [this] { _uninstallService(); });

  connect(&_scope.profileProvider(), &ProfileNotifier::changed, this, [this] { _refresh(); });
  connect(&_scope.localeProvider(), &LocaleNotifier::changed, this, [this] { _refresh(); });
  connect(&_scope.themeModeProvider(), &ThemeModeNotifier::changed, this, [this] { _refresh(); });
  // Switches the service cannot act on stay out of sight.
  connect(&_scope.vpnServiceProvider(), &VpnService::capabilitiesChanged, this,
          [this] { _refresh(); });
  // The first run has to wait until here, since _refresh() touches nearly every widget made above,
  // and most rows have no text before it.
  _refresh();
}

// The one table that ties each switch row to the holder of its value; wiring, checked state and
// switch colours all loop over it. A further switch needs a larger array size here, and also an
// entry in the checkable list and the layout of the constructor and in the text table of
// _refresh(). The row pointers are read at the call, so the rows must exist by then.
std::array<std::pair<ListItem*, SwitchNotifier*>, 6> SettingsPanel::_switches() const {
  return {{{_autoReconnect, &_scope.autoReconnectProvider()},
           {_blockIpv6, &_scope.blockIpv6Provider()},
           {_killSwitch, &_scope.killSwitchProvider()},
           {_closeToTray, &_scope.closeToTrayProvider()},
           {_startWithWindows, &_scope.startWithWindowsProvider()},
           {_connectOnStart, &_scope.connectOnStartProvider()}}};
}

// The website row is a steady target: _refresh() may hide several switches and the delete row, but
// it never hides this one.
QWidget* SettingsPanel::firstFocus() const {
  return _website;
}

// The uninstall finishes later, when the panel may already be gone, so the callback holds a
// guarded pointer and not a bare this.
void SettingsPanel::_uninstallService() {
  QPointer<SettingsPanel> self(this);
  _scope.serviceInstallerProvider().uninstall().then([self](const Expected<bool>&) {
    // Whatever the outcome (also a declined prompt), the panel has done its job.
    if (self) self->close();
  });
}

// Brings the whole panel in line with the providers, whichever of them changed. It can run any
// number of times, because it sets each state outright and stores nothing in the holders.
void SettingsPanel::_refresh() {
  const QString lang = _scope.localeProvider().value();
  const AppTheme& theme = AppTheme::of(_scope.themeModeProvider().value() == ThemeMode::dark);
  setTheme(theme);
  _scrollArea->setTheme(theme);
  _icon->setColor(theme.colors.primary);
  _title->setText(t(QStringLiteral("settings"), lang));
  // A copy, so that the heavier weight stays out of the shared theme.
  TextStyle title = theme.text.titleMedium;
  title.weight = 600;
  applyTextStyle(_title, title);
  _close->setIconColor(theme.hintText);
  for (Divider* d : {_topDivider, _settingDivider, _deleteDivider, _bottomDivider}) {
    d->setTheme(theme);
  }
  for (auto [item, holder] : _switches()) item->setChecked(holder->value());
  // Hiding a row leaves its holder's value as it was, so the switch comes back with the same
  // setting once the service reports the capability.
  const ConnectOptions understood = _scope.vpnServiceProvider().capabilities();
  _autoReconnect->setVisible(understood.autoReconnect);
  _blockIpv6->setVisible(understood.blockIpv6);
  _killSwitch->setVisible(understood.killSwitch);
  // Closing to the notification area needs one; the Run key is Windows'.
  _closeToTray->setVisible(QSystemTrayIcon::isSystemTrayAvailable());
  _startWithWindows->setVisible(platform::startupEntrySupported());

  const bool hasProfile = isProfileReady(_scope.profileProvider().value());
  // The row and the divider below it go together; otherwise two dividers would stand next to each
  // other when there is no profile.
  _delete->setVisible(hasProfile);
  _deleteDivider->setVisible(hasProfile);

  QFont itemFont = theme.text.bodyLarge.font();
  itemFont.setPixelSize(15);
  const QColor hover = withOpacity(theme.mainText, 0.05);
  const std::pair<ListItem*, const char*> items[] = {{_autoReconnect, "autoReconnect"},
                                                     {_blockIpv6, "blockIpv6"},
                                                     {_killSwitch, "killSwitch"},
                                                     {_closeToTray, "closeToTray"},
                                                     {_startWithWindows, "startWithWindows"},
                                                     {_connectOnStart, "connectOnStart"},
                                                     {_delete, "deleteProfile"},
                                                     {_website, "website"},
                                                     {_contact, "contact"},
                                                     {_uninstall, "uninstallService"}};
  // The texts are looked up again on each run, which is how a language change reaches rows that
  // already exist.
  for (auto [item, key] : items) {
    item->setText(t(QString::fromLatin1(key), lang));
    item->setFont(itemFont);
  }
  for (auto [item, holder] : _switches()) {
    item->setColors(theme.mainText, hover);
    item->setSwitchColors(theme.colors.primary, withOpacity(theme.greyText, 0.6));
  }
  _killSwitch->setSubtitle(t(QStringLiteral("killSwitchHint"), lang), theme.greyText);
  _delete->setColors(theme.errorText, withOpacity(fixed_colors::kRed, 0.07));
  _website->setColors(theme.mainText, hover);
  _contact->setColors(theme.mainText, hover);
  _uninstall->setColors(theme.greyText, hover, fixed_colors::kGrey);
  applyTextStyle(_version, theme.text.labelSmall);
  // The heading needs no visibility rule of its own: the connect-on-start row under it is not
  // hidden here, even when the two rows before it are.
  _desktopHeading->setText(t(QStringLiteral("desktopHeading"), lang));
  applyTextStyle(_desktopHeading, TextStyle{12, 600, 0, 0, theme.mutedText});
  // Hidden rows and longer translations change the height the list wants. The size hints are
  // marked stale from the inside out, first the rows, then the scroll area, then the card, so that
  // the outer ones do not keep a size based on the old content.
  _scrollArea->widget()->updateGeometry();
  _scrollArea->updateGeometry();
  body()->updateGeometry();
}

}  // namespace tessaril::app
