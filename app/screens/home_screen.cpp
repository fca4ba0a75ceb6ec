/*
 * Builds the home screen once and from then on only restyles it. The constructor makes the widgets
 * and subscribes to the providers; a change of profile, theme, language or connection leads to
 * _rebuild, which reads the current values again and hands them to the restyle steps. A connection
 * change that moves only the time takes a shorter path through _connectionChanged. _onScreen, kept
 * by the show and hide events, decides together with the connection status whether the animations
 * run and the traffic meter is active.
 */
#include "screens/home_screen.h"

#include <tessaril/build_settings.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimeLine>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "core/l10n.h"
#include "models/failure.h"
#include "models/traffic_rate.h"
#include "providers/providers.h"
#include "screens/connection_time.h"
#include "screens/info_row.h"
#include "screens/settings_panel.h"
#include "screens/widgets/icon.h"
#include "screens/widgets/labels.h"
#include "screens/widgets/surfaces.h"

namespace tessaril::app {

using namespace fixed_colors;

namespace {

constexpr int kColumnMaxWidth = 420;
// The bar floats over the column, so it has to stay narrower than the column's 24 px side margin
// to keep off the content.
constexpr int kScrollBarWidth = 8;
constexpr int kErrorRow = 26;  // the error box's cross, and the row of its first line

// The pulse's value over one loop: out and back, 0 → 1 → 0.
qreal outAndBack(qreal progress) {
  // A quarter of the way through, 1 - |0.5 - 1| gives 0.5; halfway gives 1; three quarters gives
  // 0.5 again.
  return 1 - std::abs(2 * progress - 1);
}

QLabel* centredLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  return l;
}

}  // namespace

HomeScreen::HomeScreen(ProviderScope& scope, QWidget* parent)
    : QWidget(parent),
      _scope(scope),
      _rotationController(new QVariantAnimation(this)),
      _pulseController(new QTimeLine(3000, this)) {
  setObjectName(QStringLiteral("homeScreen"));
  _rotationController->setStartValue(0.0);
  _rotationController->setEndValue(1.0);
  _rotationController->setDuration(3000);
  // -1 repeats without end here, while QTimeLine below uses 0 for the same thing.
  _rotationController->setLoopCount(-1);
  // Forward and back: 0 → 1 in 1500 ms, then 1 → 0. The ring's diameter grows 16 px on the way
  // out, so a step every 1500 / 16 ms moves it a whole pixel: the screen looks the same as at
  // 60 frames a second, and a connected, idle app wakes a sixth as often.
  QEasingCurve pulseCurve;
  pulseCurve.setCustomType(outAndBack);
  _pulseController->setEasingCurve(pulseCurve);
  _pulseController->setLoopCount(0);
  // The integer division gives 93 ms, a little under the exact 93.75.
  _pulseController->setUpdateInterval(1500 / 16);
  // The widgets must exist before the connections below, which use _button as receiver and
  // context.
  _build();
  connect(_rotationController, &QVariantAnimation::valueChanged, _button,
          [this](const QVariant& v) { _button->setRotation(v.toDouble()); });
  connect(_pulseController, &QTimeLine::valueChanged, _button, &ConnectionButton::setPulse);

  // Connection changes arrive far more often than the other three, so they alone go through a
  // check that can avoid the full rebuild.
  connect(&_scope.connectionProvider(), &ConnectionNotifier::changed, this,
          [this] { _connectionChanged(); });
  connect(&_scope.trafficMeterProvider(), &TrafficMeter::changed, this, [this] { _updateRates(); });
  connect(&_scope.profileProvider(), &ProfileNotifier::changed, this, [this] { _rebuild(); });
  connect(&_scope.themeModeProvider(), &ThemeModeNotifier::changed, this, [this] { _rebuild(); });
  connect(&_scope.localeProvider(), &LocaleNotifier::changed, this, [this] { _rebuild(); });
  // _build leaves most texts and colours unset; this first pass fills them in and gives _shown its
  // first value.
  _rebuild();
}

HomeScreen::~HomeScreen() {
  // The meter is reached through the scope and is not a child of this screen, so it would
  // otherwise keep the activity this screen last asked for.
  _scope.trafficMeterProvider().setActive(false);
  _rotationController->stop();
  _pulseController->stop();
}

// The title bar over a scrolling column; each block of the column adds the gap below it.
void HomeScreen::_build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  _titleBar =
      new TitleBar({[this] { _scope.themeModeProvider().toggle(); },
                    [this](const QString& code) { _scope.localeProvider().setLocale(code); }},
                   this);
  outer->addWidget(_titleBar);
  // This comes before the other build steps, since they parent their widgets to _column and append
  // to _columnLayout. The order of those steps is the order of the blocks from top to bottom.
  _buildColumn(outer);

  _buildBrand();
  _buildConnectionButton();
  _buildStatusText();
  _buildErrorBox();
  _buildStats();
  _buildServerInfo();
  _buildButtons();
  _columnLayout->addStretch(1);

  // setWidget takes ownership of the column and switches its background fill on, so the fill has
  // to be switched off after this call; doing it only in _buildColumn would be undone here.
  _scroll->setWidget(_column);
  // The scroll area paints the toolkit's window colour by default; the page shows through here.
  _column->setAutoFillBackground(false);
  _scroll->viewport()->setAutoFillBackground(false);
  _scroll->setAutoFillBackground(false);
}

void HomeScreen::_buildColumn(QVBoxLayout* outer) {
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  // The column scrolls by wheel and bar; as a Tab stop it would show nothing.
  _scroll->setFocusPolicy(Qt::NoFocus);
  // The column follows the viewport's width up to its maximum, and grows to the viewport's height
  // so that the stretch at its end has room to take up.
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(_scroll, 1);
  // The scroll area's own bar would take its width from the column and push it off centre; a
  // bar floating over the column's right margin stands in for it.
  _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scrollBar = new QScrollBar(Qt::Vertical, this);
  _scrollBar->setObjectName(QStringLiteral("scrollBar"));
  QScrollBar* inner = _scroll->verticalScrollBar();
  // The range changes whenever the content or the viewport changes height, for instance when the
  // error box appears; the floating bar then needs new limits and may have to appear or vanish.
  connect(inner, &QScrollBar::rangeChanged, this, [this] { _placeScrollBar(); });
  // The two bars drive each other. This does not loop, because setValue emits valueChanged only
  // when the value really changes, and _placeScrollBar keeps both ranges equal so that neither
  // clamps the other's value.
  connect(inner, &QScrollBar::valueChanged, _scrollBar, &QScrollBar::setValue);
  connect(_scrollBar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);

  _column = new QWidget;
  _column->setAutoFillBackground(false);
  // In a wide (maximised) window the column keeps the width it has in the default window, in
  // the middle, as the setup screen's does.
  _column->setMaximumWidth(kColumnMaxWidth);
  // The alignment takes effect once the viewport is wider than the column's maximum: at 800 px, a
  // 420 px column has 190 px on either side.
  _scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  _columnLayout = new QVBoxLayout(_column);
  // The error state with a two-line message just fits the smallest window (380 × 600).
  _columnLayout->setContentsMargins(24, 10, 24, 10);
  _columnLayout->setSpacing(0);
}

void HomeScreen::_buildBrand() {
  auto* brand = new QHBoxLayout;
  brand->setSpacing(8);
  brand->addStretch(1);
  _brandIcon = new IconView(QStringLiteral("shield-check"), 22, _column);
  _brandText = new QLabel(QStringLiteral("Tessaril VPN"), _column);
  brand->addWidget(_brandIcon);
  brand->addWidget(_brandText);
  brand->addStretch(1);
  _columnLayout->addLayout(brand);
  _columnLayout->addSpacing(10);
}

void HomeScreen::_buildConnectionButton() {
  _button = new ConnectionButton(_column);
  // The click carries no direction: the same call serves to connect and to end, and the button's
  // look changes only when the provider reports a new state.
  connect(_button, &ConnectionButton::clicked, this,
          [this] { _scope.connectionProvider().toggleConnection(); });
  _columnLayout->addWidget(_button, 0, Qt::AlignHCenter);
  _columnLayout->addSpacing(8);
}

void HomeScreen::_buildStatusText() {
  _status = centredLabel(_column);
  _status->setObjectName(QStringLiteral("status"));
  _columnLayout->addWidget(_status);
  _columnLayout->addSpacing(4);
  _hint = centredLabel(_column);
  _hint->setObjectName(QStringLiteral("hint"));
  _columnLayout->addWidget(_hint);
  _columnLayout->addSpacing(14);
}

void HomeScreen::_buildErrorBox() {
  _errorBox = new Card(_column);
  _errorBox->setObjectName(QStringLiteral("errorBox"));
  auto* err = new QHBoxLayout(_errorBox);
  err->setContentsMargins(12, 6, 6, 6);
  err->setSpacing(10);
  _errorIcon = new IconView(QStringLiteral("alert-circle-outline"), 18, _errorBox);
  _errorHeadline = new BalancedLabel(_errorBox);
  _errorHeadline->setObjectName(QStringLiteral("errorHeadline"));
  _errorHeadline->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  _errorText = new QLabel(_errorBox);
  _errorText->setWordWrap(true);
  // Lets the user select the message with the mouse, for instance to copy it.
  _errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _errorClose = new IconButton(QStringLiteral("close"), QSize(kErrorRow, kErrorRow), 16, _errorBox);
  _errorClose->setHoverColor(kRed, 0.12);
  // The cross does not hide the box itself; visibility follows the state's error message at the
  // next rebuild.
  connect(_errorClose, &QAbstractButton::clicked, this,
          [this] { _scope.connectionProvider().clearError(); });
  // The icon, the first line of the headline (or of the message) and the cross share one centre
  // line.
  _errorText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* iconColumn = new QVBoxLayout;
  // The margin is (26 - 18) / 2 = 4, which puts the middle of the 18 px icon at 4 + 9 = 13, half
  // the height of the 26 px cross.
  iconColumn->setContentsMargins(0, (kErrorRow - 18) / 2, 0, 0);
  iconColumn->addWidget(_errorIcon);
  iconColumn->addStretch(1);
  err->addLayout(iconColumn);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  texts->addWidget(_errorHeadline);
  texts->addWidget(_errorText);
  err->addLayout(texts, 1);
  err->addWidget(_errorClose, 0, Qt::AlignTop);
  // The spacer has to come directly after the card: _respaceColumn takes the item that follows the
  // card as its gap and closes it while the card is hidden. The same holds for the stats and
  // server cards.
  _columnLayout->addWidget(_errorBox);
  _columnLayout->addSpacing(12);
}

void HomeScreen::_buildStats() {
  _stats = new Card(_column);
  _stats->setObjectName(QStringLiteral("statsCard"));
  auto* card = new QVBoxLayout(_stats);
  card->setContentsMargins(16, 8, 16, 8);
  card->setSpacing(2);
  auto* stats = new QHBoxLayout;
  stats->setSpacing(10);
  stats->addStretch(1);
  _statsIcon = new IconView(QStringLiteral("timer-outline"), 22, _stats);
  _timeText = new TimeText(_stats);
  stats->addWidget(_statsIcon);
  stats->addWidget(_timeText);
  stats->addStretch(1);
  card->addLayout(stats);
  _rateText = new QLabel(_stats);
  _rateText->setObjectName(QStringLiteral("rateText"));
  _rateText->setAlignment(Qt::AlignCenter);
  // Starts hidden to match the 8 px margins and the spacing of 2 set above. _updateRates changes
  // visibility, margins and spacing together, and does nothing when the visibility is already
  // right.
  _rateText->hide();
  card->addWidget(_rateText);
  _columnLayout->addWidget(_stats);
  _columnLayout->addSpacing(12);
}

void HomeScreen::_buildServerInfo() {
  _server = new Card(_column);
  _server->setObjectName(QStringLiteral("serverCard"));
  auto* rows = new QVBoxLayout(_server);
  rows->setContentsMargins(18, 2, 18, 2);
  rows->setSpacing(0);
  // The loop variable is a reference to the pointer, so the assignment fills the member array
  // itself.
  for (InfoRow*& r : _serverRows) {
    r = new InfoRow(_server);
    rows->addWidget(r);
  }
  _columnLayout->addWidget(_server);
  _columnLayout->addSpacing(12);
}

void HomeScreen::_buildButtons() {
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  _import = new Button(Button::Variant::outlined, _column);
  _import->setIconName(QStringLiteral("download"));
  _settings = new Button(Button::Variant::outlined, _column);
  _settings->setIconName(QStringLiteral("cog"));
  connect(_import, &QAbstractButton::clicked, this, [this] { _openImport(); });
  connect(_settings, &QAbstractButton::clicked, this, [this] { _openSettings(); });
  buttons->addWidget(_import, 1);
  buttons->addWidget(_settings, 1);
  // This gap is separate from those _respaceColumn manages, so it stays when all three cards are
  // hidden: the buttons then sit 14 + 10 = 24 px below the hint.
  _columnLayout->addSpacing(10);
  _columnLayout->addLayout(buttons);
}

VpnConnectionState HomeScreen::_connectionState() const {
  // A null provider value counts as the resting state, so callers need no null check. They get a
  // copy, which a later change in the provider cannot alter while they use it.
  const VpnConnectionStatePtr& state = _scope.connectionProvider().value();
  return state ? *state : *restingConnectionState();
}

// While connected a new state arrives every second with only the time moved on: that repaints
// the time alone instead of restyling the whole screen.
void HomeScreen::_connectionChanged() {
  const VpnConnectionState state = _connectionState();
  // These are the parts of the state, apart from the time, that the screen's look depends on here.
  // Anything else from the state that is put on screen must join this comparison, or a change in
  // it alone would take the short path and leave old content standing. Before the first rebuild
  // _shown is empty and the full path runs.
  if (_shown && _shown->status() == state.status() && _shown->healing() == state.healing() &&
      _shown->errorMessage() == state.errorMessage()) {
    // The colour depends on the theme alone, and a theme change goes through _rebuild, so the
    // present one can be kept.
    _timeText->setText(formatConnectionDuration(state.connectionDuration()), _timeText->color());
    _shown = state;
    _updateRates();
    return;
  }
  _rebuild();
}

void HomeScreen::_rebuild() {
  const VpnConnectionState state = _connectionState();
  // Records what is about to be painted, so that the next connection change is compared with it
  // even when this rebuild came from the theme, language or profile.
  _shown = state;
  const SsProfilePtr& profile = _scope.profileProvider().value();
  const bool dark = _scope.themeModeProvider().value() == ThemeMode::dark;
  const QString lang = _scope.localeProvider().value();
  const AppTheme& theme = AppTheme::of(dark);
  const bool ready = isProfileReady(profile);

  _restylePage(theme);
  _titleBar->setState(theme, dark, lang);
  _restyleBrand(theme);
  _restyleConnectionButton(theme, state, ready, lang);
  _restyleStatusText(theme, state, ready, lang);
  _restyleErrorBox(theme, state.errorMessage(), lang);
  _restyleStats(theme, state);
  _restyleServerInfo(theme, profile, lang);
  _restyleButtons(theme, lang);
  // Runs after the error, stats and server steps, because it reads the visibility they have just
  // set.
  _respaceColumn();
  _updateAnimations(state.status());
}

void HomeScreen::_restylePage(const AppTheme& theme) {
  // paintEvent fills the screen with _page, so a repaint is needed only when that colour differs.
  if (_page != theme.pageBackground) {
    _page = theme.pageBackground;
    update();
  }
  // Restyled only when the theme changes: the screen rebuilds on every change of state, theme,
  // language or profile.
  if (_scroll->property("outline").value<QColor>() != theme.colors.outline) {
    // The property remembers the colour the style sheet was last built from. On the first pass it
    // is unset and reads as an invalid colour, which differs from any valid outline, so the style
    // is applied.
    _scroll->setProperty("outline", theme.colors.outline);
    _scrollBar->setStyleSheet(thinScrollBarStyle(theme.colors.outline));
  }
}

void HomeScreen::_restyleBrand(const AppTheme& theme) {
  _brandIcon->setColor(kAccent);
  // A copy, so that the heavier weight stays with this label and does not reach the shared theme.
  TextStyle brand = theme.text.titleLarge;
  brand.weight = 700;
  applyTextStyle(_brandText, brand, theme.accentText);
}

void HomeScreen::_restyleConnectionButton(const AppTheme& theme, const VpnConnectionState& state,
                                          bool ready, const QString& lang) {
  _button->setBackground(theme.pageBackground);
  _button->setState(state.status(), ready);
  // A tunnel under repair gets the disconnect wording whatever its status, in step with the hint
  // chosen in _restyleStatusText. Change the two conditions together, or the tooltip and the hint
  // will contradict each other.
  const bool ends = state.status() == VpnStatus::connected || isHealing(state);
  const QString action =
      t(ends ? QStringLiteral("disconnectAction") : QStringLiteral("connectAction"), lang);
  _button->setToolTip(action);
  _button->setAccessibleName(action);
}

void HomeScreen::_restyleStatusText(const AppTheme& theme, const VpnConnectionState& state,
                                    bool ready, const QString& lang) {
  const VpnStatus status = state.status();
  const QColor statusColor = status == VpnStatus::connected      ? theme.connectedText
                             : status == VpnStatus::disconnected ? theme.mainText
                                                                 : theme.busyText;
  _status->setText(t(connectionStatusKey(state), lang));
  applyTextStyle(_status, TextStyle{20, 700, 0, 0, statusColor});
  // The order matters: a tunnel that is up or under repair can be ended even when the profile is
  // not ready, so readiness is looked at only after that.
  const char* hintKey = status == VpnStatus::connected || isHealing(state) ? "tapDisconnect"
                        : ready                                            ? "tapConnect"
                                                                           : "noProfile";
  _hint->setText(t(QString::fromLatin1(hintKey), lang));
  applyTextStyle(_hint, TextStyle{14, 400, 0, 0, theme.mutedText});
}

void HomeScreen::_restyleErrorBox(const AppTheme& theme, const std::optional<QString>& error,
                                  const QString& lang) {
  _errorBox->setVisible(error.has_value());
  _errorBox->setColors(theme.errorFill, withOpacity(kRed, 0.45), 12);
  _errorIcon->setColor(theme.errorText);
  _errorClose->setIconColor(theme.errorText);
  // With no error the text becomes empty, so an old message does not linger in the hidden box.
  _errorText->setText(error.value_or(QString()));
  applyTextStyle(_errorText, TextStyle{13, 500, 0, 0, theme.errorBoxText});
  // Only some messages have a headline key. Without one the headline is hidden and the message
  // itself becomes the first line.
  const std::optional<QString> headline = error ? failureHeadlineKey(*error) : std::nullopt;
  _errorHeadline->setVisible(headline.has_value());
  applyTextStyle(_errorHeadline, TextStyle{14, 700, 0, 0, theme.errorBoxText});
  _errorHeadline->setPlainText(headline ? t(*headline, lang) : QString());
  QLabel* first = headline ? static_cast<QLabel*>(_errorHeadline) : _errorText;
  // Centres the first line in the 26 px row of the cross: a font 18 px high gets (26 - 18) / 2 = 4
  // px above it. A font higher than the row would give a negative gap, so 0 is the floor. The
  // height is read from the label's font, so applyTextStyle must already have run on both labels.
  const int lineGap = std::max(0, (kErrorRow - QFontMetrics(first->font()).height()) / 2);
  _errorHeadline->setContentsMargins(0, lineGap, 0, 2);
  // Under a headline the message needs no gap above, as the headline carries it. The gap below
  // stays in both cases.
  _errorText->setContentsMargins(0, first == _errorText ? lineGap : 0, 0, lineGap);
}

void HomeScreen::_restyleStats(const AppTheme& theme, const VpnConnectionState& state) {
  // While the tunnel is repaired its time goes on, when the controller knows since when (an app
  // started during a repair does not).
  const bool connected = state.status() == VpnStatus::connected;
  // isHealing alone is not enough: a repair whose duration is zero would show a clock reading
  // 00:00:00.
  _stats->setVisible(connected || (isHealing(state) && state.connectionDuration() >
                                                           VpnConnectionState::Duration::zero()));
  _stats->setTheme(theme);
  // Passing true asks for the colour of a ready profile, whatever the profile provider holds at
  // this moment.
  _statsIcon->setColor(stateColor(state.status(), true));
  _timeText->setText(formatConnectionDuration(state.connectionDuration()), theme.mainText);
  applyTextStyle(_rateText, TextStyle{12, 500, 0, 0, theme.mutedText});
  _updateRates();
}

void HomeScreen::_updateRates() {
  TrafficMeter& meter = _scope.trafficMeterProvider();
  // The meter is active only while someone can see the rates of a connected tunnel. Each caller
  // may have changed one half of this condition, so it is worked out afresh every time instead of
  // being passed in.
  meter.setActive(_onScreen && _connectionState().status() == VpnStatus::connected);
  const std::optional<TrafficRates>& rates = meter.rates();
  // Rates can be missing while the meter is active; the line stays hidden until there are some.
  const bool show = meter.isActive() && rates.has_value();
  if (show) {
    const QString lang = _scope.localeProvider().value();
    const QString down = formatRate(rates->received), up = formatRate(rates->sent);
    _rateText->setText(QStringLiteral("↓ %1   ↑ %2").arg(down, up));
    // The accessible name uses the translated words in place of the arrows.
    _rateText->setAccessibleName(t(QStringLiteral("download"), lang) + QLatin1Char(' ') + down +
                                 QStringLiteral(", ") + t(QStringLiteral("upload"), lang) +
                                 QLatin1Char(' ') + up);
  }
  // isVisibleTo asks whether the line would show if its card did. isVisible would be false
  // whenever the card or window is hidden, and the layout would then be redone for nothing.
  if (_rateText->isVisibleTo(_stats) == show) return;
  _rateText->setVisible(show);
  // The rate line takes the card's own padding, so that a connected tunnel's screen still shows
  // every button in the smallest window.
  const int padding = show ? 3 : 8;
  // Going from 8 to 3 above and below frees 10 px for the rate line.
  _stats->layout()->setContentsMargins(16, padding, 16, padding);
  _stats->layout()->setSpacing(show ? 0 : 2);
}

void HomeScreen::_restyleServerInfo(const AppTheme& theme, const SsProfilePtr& profile,
                                    const QString& lang) {
  const bool ready = isProfileReady(profile);
  _server->setVisible(ready);
  _server->setTheme(theme);
  // The profile is dereferenced below, so one that isProfileReady rejects must not get that far.
  // The rows keep their earlier content, hidden along with the card.
  if (!ready) return;
  // Values and keys pair up by index, so a row added or moved in one array must be changed in the
  // other. The server's name comes from the build settings, while the port and method come from
  // the profile.
  const QString values[4] = {QString::fromUtf8(settings::kServerName),
                             QString::number(profile->port()), QStringLiteral("Shadowsocks"),
                             profile->method()};
  const char* keys[4] = {"server", "port", "protocol", "encryption"};
  for (int i = 0; i < 4; ++i) {
    _serverRows[i]->set(t(QString::fromLatin1(keys[i]), lang), values[i], i == 3, theme);
  }
}

void HomeScreen::_restyleButtons(const AppTheme& theme, const QString& lang) {
  // Texts are set here and not in _buildButtons, because the language can change during the
  // screen's life.
  _import->setText(t(QStringLiteral("import_"), lang));
  _import->setTheme(theme);
  _settings->setText(t(QStringLiteral("settings"), lang));
  _settings->setTheme(theme);
}

// Gaps only around the blocks that are shown, so the column stays evenly spaced.
void HomeScreen::_respaceColumn() {
  bool gapsChanged = false;
  for (Card* block : {_errorBox, _stats, _server}) {
    // The gap is found by its place right after the card, not through a stored pointer.
    QLayoutItem* next = _columnLayout->itemAt(_columnLayout->indexOf(block) + 1);
    if (QSpacerItem* gap = next ? next->spacerItem() : nullptr) {
      // isVisibleTo(_column) gives the card's own setting even while the window is hidden, so a
      // rebuild in a minimised window still sets the right gaps.
      const int height = block->isVisibleTo(_column) ? 12 : 0;
      if (gap->sizeHint().height() != height) {
        gap->changeSize(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed);
        gapsChanged = true;
      }
    }
  }
  // Changing a spacer that is already in a layout does not make the layout measure again; it has
  // to be invalidated as well.
  if (gapsChanged) _columnLayout->invalidate();
}

void HomeScreen::_updateAnimations(VpnStatus status) {
  // Each animation goes on from where it stands, so a state change does not make it jump; only
  // "disconnected" puts both back to their start. Nobody sees the animation of a hidden or
  // minimised window: it waits where it is.
  const bool rotating = status == VpnStatus::connecting || status == VpnStatus::disconnecting;
  if (status == VpnStatus::disconnected) {
    _rotationController->stop();
    // Setting the time also sends value 0 through valueChanged, so the button itself returns to
    // its starting position.
    _rotationController->setCurrentTime(0);
    _pulseController->stop();
    _pulseController->setCurrentTime(0);
    return;
  }
  if (!rotating) _rotationController->stop();
  if (status != VpnStatus::connected) _pulseController->stop();

  if (rotating) {
    if (_rotationController->state() == QAbstractAnimation::Stopped) {
      // start() on a stopped animation goes back to time 0, so the old position is read first and
      // set again afterwards. The value runs evenly from 0 to 1, which makes it a share of the
      // loop: 0.4 becomes 0.4 × 3000 = 1200 ms.
      const qreal at = _rotationController->currentValue().toDouble();
      _rotationController->start();
      _rotationController->setCurrentTime(int(at * _rotationController->duration()));
    }
    const bool paused = _rotationController->state() == QAbstractAnimation::Paused;
    // Acts only when the two disagree with what is wanted: paused while on screen resumes, running
    // while off screen pauses. The other two combinations are already right.
    if (paused == _onScreen) _rotationController->setPaused(!_onScreen);
  } else {
    // resume() goes on from the current time, where start() would begin again at 0. It must come
    // before the pause test, because only a running time line can be paused.
    if (_pulseController->state() == QTimeLine::NotRunning) _pulseController->resume();
    const bool paused = _pulseController->state() == QTimeLine::Paused;
    if (paused == _onScreen) _pulseController->setPaused(!_onScreen);
  }
}

QString HomeScreen::timeText() const {
  return _timeText->text();
}

QStringList HomeScreen::serverRows() const {
  QStringList rows;
  // Reads the rows whether or not the server card is shown.
  for (const InfoRow* r : _serverRows) rows << r->summary();
  return rows;
}

void HomeScreen::_placeScrollBar() {
  const QScrollBar* inner = _scroll->verticalScrollBar();
  // The range goes before the value, because setValue clamps to the range: with an old limit of
  // 100, an inner position of 150 would end up at 100 and be sent back to the inner bar.
  _scrollBar->setRange(inner->minimum(), inner->maximum());
  _scrollBar->setPageStep(inner->pageStep());
  _scrollBar->setSingleStep(inner->singleStep());
  _scrollBar->setValue(inner->value());
  const QRect area = _scroll->geometry();
  // QRect::right() is left + width - 1, hence the + 1. For an area from 0 and 380 wide it is 379,
  // so the bar starts at 372 and covers the last 8 px.
  _scrollBar->setGeometry(area.right() + 1 - kScrollBarWidth, area.top(), kScrollBarWidth,
                          area.height());
  // With nothing to scroll, minimum and maximum are equal and the bar disappears.
  _scrollBar->setVisible(inner->maximum() > inner->minimum());
  _scrollBar->raise();
}

void HomeScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A resize can move the scroll area's edge without changing the scroll range, and then no
  // rangeChanged arrives to place the bar.
  _placeScrollBar();
}

// Minimising the window hides its widgets too, and restoring shows them again.
void HomeScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!_focusPlaced) {
    // The keyboard starts on the screen's main action, not on the first control of the title
    // bar (where the first Space would flip the theme).
    _focusPlaced = true;
    // The connection button may refuse focus at this moment; the import button then takes it. This
    // happens at the first show only, so restoring the window leaves the user's focus where it
    // was.
    QWidget* first = _button->focusPolicy() != Qt::NoFocus ? static_cast<QWidget*>(_button)
                                                           : static_cast<QWidget*>(_import);
    first->setFocus(Qt::OtherFocusReason);
  }
  // Both calls below read _onScreen, so it is set before them.
  _onScreen = true;
  _updateRates();
  _updateAnimations(_connectionState().status());
}

void HomeScreen::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Cleared first for the same reason: the calls then pause a running animation in place and
  // switch the meter off.
  _onScreen = false;
  _updateAnimations(_connectionState().status());
  _updateRates();
}

void HomeScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The scroll area and the column do not fill their own backgrounds, so this colour shows behind
  // the whole column.
  p.fillRect(rect(), _page);
}

void HomeScreen::_openImport() {
  // When _importOptions is empty, a default ImportOptions is used.
  auto* dialog = new ImportDialog(_scope, window(), _importOptions.value_or(ImportOptions()));
  dialog->open();
}

void HomeScreen::_openSettings() {
  auto* panel = new SettingsPanel(_scope, window());
  panel->open();
}

}  // namespace tessaril::app
