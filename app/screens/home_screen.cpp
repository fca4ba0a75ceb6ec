#include "screens/home_screen.h"

#include <tessaril/build_settings.h>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>
#include <cmath>

#include "core/l10n.h"
#include "providers/providers.h"
#include "screens/import_dialog.h"
#include "screens/settings_panel.h"

namespace tessaril::app {

using namespace home_colors;

QColor stateColor(VpnStatus status, bool profileReady) {
  switch (status) {
    case VpnStatus::connecting:
    case VpnStatus::disconnecting:
      return kOrange;
    case VpnStatus::connected:
      return kGreen;
    case VpnStatus::disconnected:
      break;
  }
  return profileReady ? kAccent : kGrey;
}

QString formatConnectionDuration(std::chrono::microseconds duration) {
  const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  const qint64 hours = seconds / 3600;
  return QStringLiteral("%1:%2:%3")
      .arg(hours, 2, 10, QLatin1Char('0'))
      .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

bool isProfileReady(const SsProfilePtr& profile) {
  return profile && profile->isValid();
}

// --- ArcPainter -----------------------------------------------------------------------------

void ArcPainter::paint(QPainter& canvas, QSizeF size) const {
  QPen pen(withOpacity(_color, 0.5), 3);
  pen.setCapStyle(Qt::RoundCap);
  canvas.setPen(pen);
  canvas.setBrush(Qt::NoBrush);
  const QRectF box(0, 0, size.width(), size.height());
  // Qt counts angles counter-clockwise in 1/16 degree; these arcs run clockwise from 0 and 180.
  const int sweep = -126 * 16;
  canvas.drawArc(box, 0, sweep);
  canvas.drawArc(box, 180 * 16, sweep);
}

// --- ConnectionButton -----------------------------------------------------------------------

namespace {
constexpr qreal kArea = 160;
constexpr qreal kDisc = 105;
constexpr qreal kArcBox = 150;
constexpr qreal kFixedRing = 130;
constexpr qreal kFocusRing = 116;
constexpr int kColumnMaxWidth = 420;
constexpr int kScrollBarWidth = 8;
constexpr int kErrorRow = 26;  // the error box's cross, and the row of its first line
}  // namespace

ConnectionButton::ConnectionButton(QWidget* parent) : QWidget(parent) {
  setFixedSize(int(kArea), int(kArea));
  setObjectName(QStringLiteral("connectionButton"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  trackFocusVisibility();
}

void ConnectionButton::setState(VpnStatus status, bool profileReady) {
  const ArcPainter arcs(stateColor(status, profileReady));
  const bool changed = arcs.shouldRepaint(_arcs) || status != _status;
  _arcs = arcs;
  _status = status;
  _clickable = profileReady;
  // Like a disabled button, a button without a ready profile takes no focus.
  if (_clickable) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  } else {
    unsetCursor();
    setFocusPolicy(Qt::NoFocus);
    if (hasFocus()) focusNextChild();
  }
  if (changed) update();
}

void ConnectionButton::setBackground(const QColor& color) {
  if (_background == color) return;
  _background = color;
  update();
}

void ConnectionButton::setRotation(qreal value) {
  _rotation = value;
  if (_status == VpnStatus::connecting || _status == VpnStatus::disconnecting) update();
}

void ConnectionButton::setPulse(qreal value) {
  // The faint ring grows 16 px over 1.5 s: repaint only when its diameter has moved a whole pixel
  // (its radius half a pixel, smoothed by anti-aliasing). It looks the same at a fifth of the
  // frames, which keeps a connected, idle app under 2 % of a core.
  const qreal step = std::round(value * 16) / 16;
  if (step == _pulse) return;
  _pulse = step;
  if (_status == VpnStatus::connected) update();
}

void ConnectionButton::mouseReleaseEvent(QMouseEvent* event) {
  if (_clickable && event->button() == Qt::LeftButton &&
      rect().contains(event->position().toPoint())) {
    emit clicked();
  }
}

void ConnectionButton::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (_clickable && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) {
    if (!event->isAutoRepeat()) emit clicked();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The fixed ring and the disc with its glow change only with the state colour, so they are
// painted once per colour and reused by every animation frame.
QPixmap ConnectionButton::_disc() const {
  const qreal dpr = devicePixelRatioF();
  const QColor color = _arcs.color();
  if (!_discCache.isNull() && _discCacheColor == color && _discCache.devicePixelRatio() == dpr) {
    return _discCache;
  }
  QPixmap pm(qRound(kArea * dpr), qRound(kArea * dpr));
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(kArea / 2, kArea / 2);

  p.setPen(QPen(withOpacity(color, 0.2), 3));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, (kFixedRing - 3) / 2, (kFixedRing - 3) / 2);

  // Glow: a circle 2 px larger than the disc, blurred with the sigma of a 20 px blur radius.
  const qreal shadowRadius = kDisc / 2 + 2;
  const qreal sigma = 20 * 0.57735 + 0.5;
  QRadialGradient glow(c, kArea / 2);
  const QColor glowColor = withOpacity(color, 0.25);
  for (int i = 0; i <= 24; ++i) {
    const qreal d = kArea / 2 * i / 24;
    const qreal a = 0.5 * std::erfc((d - shadowRadius) / (sigma * std::sqrt(2.0)));
    glow.setColorAt(qreal(i) / 24, withOpacity(glowColor, a));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  p.drawEllipse(c, kArea / 2, kArea / 2);

  const QRectF disc(c.x() - kDisc / 2, c.y() - kDisc / 2, kDisc, kDisc);
  QLinearGradient fill(disc.topLeft(), disc.bottomRight());
  fill.setColorAt(0, color);
  fill.setColorAt(1, withOpacity(color, 0.8));
  p.setBrush(fill);
  p.drawEllipse(disc);
  p.drawPixmap(QPointF(c.x() - 20, c.y() - 20),
               iconPixmap(QStringLiteral("power"), Qt::white, 40, dpr));
  p.end();
  _discCache = pm;
  _discCacheColor = color;
  return pm;
}

void ConnectionButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _background);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor color = _arcs.color();
  const QPointF c(kArea / 2, kArea / 2);
  p.setBrush(Qt::NoBrush);

  if (_status == VpnStatus::connected) {
    const qreal d = 140 + 16 * _pulse;
    p.setPen(QPen(withOpacity(color, 0.15), 2));
    p.drawEllipse(c, (d - 2) / 2, (d - 2) / 2);
  }
  if (_status == VpnStatus::connecting || _status == VpnStatus::disconnecting) {
    p.save();
    p.translate(c);
    p.rotate(_rotation * 360);
    p.translate(-kArcBox / 2, -kArcBox / 2);
    _arcs.paint(p, QSizeF(kArcBox, kArcBox));
    p.restore();
  }
  p.drawPixmap(0, 0, _disc());
  if (focusRingShown(this)) {
    // In the gap between the disc and the fixed ring.
    const qreal d = kFocusRing + 2;
    paintFocusRing(p, QRectF(c.x() - d / 2, c.y() - d / 2, d, d), d / 2);
  }
}

// --- LangButton and TitleBar ----------------------------------------------------------------

LangButton::LangButton(const QString& label, QWidget* parent) : QAbstractButton(parent) {
  setText(label);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(sizeHint());
  trackFocusVisibility();
}

QSize LangButton::sizeHint() const {
  return {30, 22};
}

void LangButton::setActive(bool active) {
  _active = active;
  update();
}

void LangButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (_active) {
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(kAccent, 0.12));
    p.drawRoundedRect(QRectF(rect()), 4, 4);
  }
  if (focusRingShown(this)) paintFocusRing(p, rect(), 4);
  QFont f;
  f.setPixelSize(11);
  f.setWeight(_active ? QFont::Bold : QFont::Normal);
  p.setFont(f);
  p.setPen(_active ? kAccent : kGrey);
  p.drawText(rect(), Qt::AlignCenter, text());
}

TitleBar::TitleBar(Actions actions, QWidget* parent)
    : QWidget(parent), _actions(std::move(actions)) {
  setFixedHeight(40);
  setObjectName(QStringLiteral("titleBar"));
  new WindowDragger(this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 0, 0, 0);
  row->setSpacing(0);
  _theme = new IconButton(QStringLiteral("weather-night"), QSize(32, 32), 16, this);
  connect(_theme, &QAbstractButton::clicked, this, [this] {
    if (_actions.toggleTheme) _actions.toggleTheme();
  });
  row->addWidget(_theme);
  row->addSpacing(4);
  const char* labels[3] = {"JP", "EN", "ZH"};
  const char* codes[3] = {"ja", "en", "zh"};
  for (int i = 0; i < 3; ++i) {
    _langs[i] = new LangButton(QString::fromLatin1(labels[i]), this);
    _langs[i]->setObjectName(QString::fromLatin1(codes[i]));
    const QString code = QString::fromLatin1(codes[i]);
    connect(_langs[i], &QAbstractButton::clicked, this, [this, code] {
      if (_actions.setLocale) _actions.setLocale(code);
    });
    row->addWidget(_langs[i]);
    if (i < 2) row->addSpacing(2);
  }
  row->addStretch(1);
  _min = _windowButton(QStringLiteral("window-minimize"), [this] { window()->showMinimized(); });
  _max = _windowButton(QStringLiteral("window-maximize"), [this] { _toggleMaximized(); });
  _close = _windowButton(
      QStringLiteral("window-close"), [this] { window()->close(); }, kRed);
  row->addWidget(_min);
  row->addWidget(_max);
  row->addWidget(_close);
}

IconButton* TitleBar::_windowButton(const QString& icon, std::function<void()> tap,
                                    const QColor& hoverColor) {
  auto* b = new IconButton(icon, QSize(46, 40), 16, this);
  if (hoverColor.isValid()) b->setHoverColor(hoverColor, 0.10);
  connect(b, &QAbstractButton::clicked, this, std::move(tap));
  return b;
}

void TitleBar::_toggleMaximized() {
  QWidget* w = window();
  if (w->isMaximized()) {
    w->showNormal();
  } else {
    w->showMaximized();
  }
}

void TitleBar::showEvent(QShowEvent* event) {
  // The window may be maximised and restored by the system too (shortcut, window manager).
  if (_watchedWindow != window()) {
    if (_watchedWindow != nullptr) _watchedWindow->removeEventFilter(this);
    _watchedWindow = window();
    _watchedWindow->installEventFilter(this);
  }
  _syncMaximizeIcon();
  QWidget::showEvent(event);
}

bool TitleBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _watchedWindow && event->type() == QEvent::WindowStateChange) {
    _syncMaximizeIcon();
  }
  return QWidget::eventFilter(watched, event);
}

void TitleBar::_syncMaximizeIcon() {
  _max->setIconName(window()->isMaximized() ? QStringLiteral("window-restore")
                                            : QStringLiteral("window-maximize"));
}

LangButton* TitleBar::langButton(const QString& code) const {
  for (LangButton* b : _langs) {
    if (b->objectName() == code) return b;
  }
  return nullptr;
}

void TitleBar::setState(const AppTheme& theme, bool dark, const QString& languageCode) {
  _background = theme.pageBackground;
  _theme->setIconName(dark ? QStringLiteral("weather-sunny") : QStringLiteral("weather-night"));
  for (LangButton* b : _langs) b->setActive(b->objectName() == languageCode);
  _syncMaximizeIcon();
  for (IconButton* b : {_theme, _min, _max, _close}) b->setIconColor(kGrey);
  update();
}

void TitleBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _background);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) _toggleMaximized();
}

// --- Home screen pieces ---------------------------------------------------------------------

TimeText::TimeText(QWidget* parent) : QWidget(parent) {
  QFont f;
  f.setPixelSize(26);
  f.setWeight(QFont::DemiBold);
  setFont(f);
  setFixedHeight(34);
}

void TimeText::setText(const QString& text, const QColor& color) {
  _text = text;
  _color = color;
  updateGeometry();
  update();
}

QSize TimeText::sizeHint() const {
  qreal w = 0;
  for (QChar ch : _text) w += _cellWidth(ch);
  return {int(std::ceil(w)) + 2, 34};
}

void TimeText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(_color);
  p.setFont(font());
  qreal x = (width() - sizeHint().width() + 2) / 2.0;
  for (QChar ch : _text) {
    const qreal w = _cellWidth(ch);
    p.drawText(QRectF(x, 0, w, height()), Qt::AlignCenter, QString(ch));
    x += w;
  }
}

qreal TimeText::_cellWidth(QChar ch) const {
  const QFontMetricsF fm(font());
  if (!ch.isDigit()) return fm.horizontalAdvance(ch) + 2;
  qreal w = 0;
  for (char d = '0'; d <= '9'; ++d) w = std::max(w, fm.horizontalAdvance(QLatin1Char(d)));
  return w;
}

InfoRow::InfoRow(QWidget* parent) : QWidget(parent) {
  setFixedHeight(34);
}

void InfoRow::set(const QString& label, const QString& value, bool last, const AppTheme& theme) {
  _label = label;
  _value = value;
  _last = last;
  _theme = &theme;
  update();
}

void InfoRow::paintEvent(QPaintEvent*) {
  if (_theme == nullptr) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QFont lf;
  lf.setPixelSize(13);
  const QFontMetrics lfm(lf);
  const int labelW = std::min(lfm.horizontalAdvance(_label) + 2, width() * 45 / 100);
  p.setFont(lf);
  p.setPen(kGrey);
  p.drawText(QRect(0, 0, labelW, height()), Qt::AlignVCenter | Qt::AlignLeft,
             lfm.elidedText(_label, Qt::ElideRight, labelW));
  QFont vf;
  vf.setPixelSize(14);
  vf.setWeight(QFont::DemiBold);
  const QFontMetrics vfm(vf);
  const int valueW = width() - labelW - 16;
  p.setFont(vf);
  p.setPen(_theme->mainText);
  p.drawText(QRect(labelW + 16, 0, valueW, height()), Qt::AlignVCenter | Qt::AlignRight,
             vfm.elidedText(_value, Qt::ElideRight, valueW));
  if (!_last) p.fillRect(QRect(0, height() - 1, width(), 1), _theme->divider.color);
}

namespace {

QLabel* centredLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  return l;
}

}  // namespace

// --- HomeScreen -----------------------------------------------------------------------------

HomeScreen::HomeScreen(ProviderScope& scope, QWidget* parent)
    : QWidget(parent),
      _scope(scope),
      _rotationController(new QVariantAnimation(this)),
      _pulseController(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("homeScreen"));
  _rotationController->setStartValue(0.0);
  _rotationController->setEndValue(1.0);
  _rotationController->setDuration(3000);
  _rotationController->setLoopCount(-1);
  // Forward and back: 0 → 1 in 1500 ms, then 1 → 0.
  _pulseController->setStartValue(0.0);
  _pulseController->setKeyValueAt(0.5, 1.0);
  _pulseController->setEndValue(0.0);
  _pulseController->setDuration(3000);
  _pulseController->setLoopCount(-1);
  _build();
  connect(_rotationController, &QVariantAnimation::valueChanged, _button,
          [this](const QVariant& v) { _button->setRotation(v.toDouble()); });
  connect(_pulseController, &QVariantAnimation::valueChanged, _button,
          [this](const QVariant& v) { _button->setPulse(v.toDouble()); });

  connect(&_scope.connectionProvider(), &ConnectionNotifier::changed, this, [this] { _rebuild(); });
  connect(&_scope.profileProvider(), &ProfileNotifier::changed, this, [this] { _rebuild(); });
  connect(&_scope.themeModeProvider(), &ThemeModeNotifier::changed, this, [this] { _rebuild(); });
  connect(&_scope.localeProvider(), &LocaleNotifier::changed, this, [this] { _rebuild(); });
  _rebuild();
}

HomeScreen::~HomeScreen() {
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
  _buildColumn(outer);

  _buildBrand();
  _buildConnectionButton();
  _buildStatusText();
  _buildErrorBox();
  _buildStats();
  _buildServerInfo();
  _buildButtons();
  _columnLayout->addStretch(1);

  _scroll->setWidget(_column);
  // The scroll area paints the toolkit's window colour by default; the page shows through here.
  _column->setAutoFillBackground(false);
  _scroll->viewport()->setAutoFillBackground(false);
  _scroll->setAutoFillBackground(false);
}

void HomeScreen::_buildColumn(QVBoxLayout* outer) {
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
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
  connect(inner, &QScrollBar::rangeChanged, this, [this] { _placeScrollBar(); });
  connect(inner, &QScrollBar::valueChanged, _scrollBar, &QScrollBar::setValue);
  connect(_scrollBar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);

  _column = new QWidget;
  _column->setAutoFillBackground(false);
  // In a wide (maximised) window the column keeps the width it has in the default window, in
  // the middle, as the setup screen's does.
  _column->setMaximumWidth(kColumnMaxWidth);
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
  _errorText = new QLabel(_errorBox);
  _errorText->setWordWrap(true);
  _errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _errorClose = new IconButton(QStringLiteral("close"), QSize(kErrorRow, kErrorRow), 16, _errorBox);
  _errorClose->setHoverColor(kRed, 0.12);
  connect(_errorClose, &QAbstractButton::clicked, this,
          [this] { _scope.connectionProvider().clearError(); });
  // The icon, the first line of the message and the cross share one centre line.
  _errorText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* iconColumn = new QVBoxLayout;
  iconColumn->setContentsMargins(0, (kErrorRow - 18) / 2, 0, 0);
  iconColumn->addWidget(_errorIcon);
  iconColumn->addStretch(1);
  err->addLayout(iconColumn);
  err->addWidget(_errorText, 1);
  err->addWidget(_errorClose, 0, Qt::AlignTop);
  _columnLayout->addWidget(_errorBox);
  _columnLayout->addSpacing(12);
}

void HomeScreen::_buildStats() {
  _stats = new Card(_column);
  _stats->setObjectName(QStringLiteral("statsCard"));
  auto* stats = new QHBoxLayout(_stats);
  stats->setContentsMargins(16, 8, 16, 8);
  stats->setSpacing(10);
  stats->addStretch(1);
  _statsIcon = new IconView(QStringLiteral("timer-outline"), 22, _stats);
  _timeText = new TimeText(_stats);
  stats->addWidget(_statsIcon);
  stats->addWidget(_timeText);
  stats->addStretch(1);
  _columnLayout->addWidget(_stats);
  _columnLayout->addSpacing(12);
}

void HomeScreen::_buildServerInfo() {
  _server = new Card(_column);
  _server->setObjectName(QStringLiteral("serverCard"));
  auto* rows = new QVBoxLayout(_server);
  rows->setContentsMargins(18, 2, 18, 2);
  rows->setSpacing(0);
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
  _columnLayout->addSpacing(10);
  _columnLayout->addLayout(buttons);
}

void HomeScreen::_rebuild() {
  const VpnConnectionStatePtr& statePtr = _scope.connectionProvider().value();
  const VpnConnectionState state = statePtr ? *statePtr : *restingConnectionState();
  const SsProfilePtr& profile = _scope.profileProvider().value();
  const bool dark = _scope.themeModeProvider().value() == ThemeMode::dark;
  const QString lang = _scope.localeProvider().value();
  const AppTheme& theme = AppTheme::of(dark);
  const bool ready = isProfileReady(profile);

  _restylePage(theme);
  _titleBar->setState(theme, dark, lang);
  _restyleBrand(theme);
  _restyleConnectionButton(theme, state.status(), ready);
  _restyleStatusText(theme, state.status(), ready, lang);
  _restyleErrorBox(theme, state.errorMessage());
  _restyleStats(theme, state);
  _restyleServerInfo(theme, profile, lang);
  _restyleButtons(theme, lang);
  _respaceColumn();
  _updateAnimations(state.status());
}

void HomeScreen::_restylePage(const AppTheme& theme) {
  if (_page != theme.pageBackground) {
    _page = theme.pageBackground;
    update();
  }
  // Restyled only when the theme changes: the screen rebuilds every second while connected.
  if (_scroll->property("outline").value<QColor>() != theme.colors.outline) {
    _scroll->setProperty("outline", theme.colors.outline);
    _scrollBar->setStyleSheet(
        QStringLiteral(
            "QScrollBar:vertical{background:transparent;width:8px;margin:2px}"
            "QScrollBar::handle:vertical{background:%1;border-radius:2px;min-height:32px}"
            "QScrollBar::add-line,QScrollBar::sub-line{height:0}"
            "QScrollBar::add-page,QScrollBar::sub-page{background:transparent}")
            .arg(theme.colors.outline.name()));
  }
}

void HomeScreen::_restyleBrand(const AppTheme& theme) {
  _brandIcon->setColor(kAccent);
  TextStyle brand = theme.text.titleLarge;
  brand.weight = 700;
  applyTextStyle(_brandText, brand, kAccent);
}

void HomeScreen::_restyleConnectionButton(const AppTheme& theme, VpnStatus status, bool ready) {
  _button->setBackground(theme.pageBackground);
  _button->setState(status, ready);
}

void HomeScreen::_restyleStatusText(const AppTheme& theme, VpnStatus status, bool ready,
                                    const QString& lang) {
  const QColor statusColor = status == VpnStatus::connected      ? kGreen
                             : status == VpnStatus::disconnected ? theme.mainText
                                                                 : kOrange;
  _status->setText(t(vpnStatusName(status), lang));
  applyTextStyle(_status, TextStyle{20, 700, 0, 0, statusColor});
  const char* hintKey = status == VpnStatus::connected ? "tapDisconnect"
                        : ready                        ? "tapConnect"
                                                       : "noProfile";
  _hint->setText(t(QString::fromLatin1(hintKey), lang));
  applyTextStyle(_hint, TextStyle{14, 400, 0, 0, theme.mutedText});
}

void HomeScreen::_restyleErrorBox(const AppTheme& theme, const std::optional<QString>& error) {
  _errorBox->setVisible(error.has_value());
  _errorBox->setColors(theme.errorFill, withOpacity(kRed, 0.45), 12);
  _errorIcon->setColor(theme.errorText);
  _errorClose->setIconColor(theme.errorText);
  _errorText->setText(error.value_or(QString()));
  applyTextStyle(_errorText, TextStyle{13, 500, 0, 0, theme.errorText});
  const int lineGap = std::max(0, (kErrorRow - QFontMetrics(_errorText->font()).height()) / 2);
  _errorText->setContentsMargins(0, lineGap, 0, lineGap);
}

void HomeScreen::_restyleStats(const AppTheme& theme, const VpnConnectionState& state) {
  _stats->setVisible(state.status() == VpnStatus::connected);
  _stats->setTheme(theme);
  _statsIcon->setColor(kGreen);
  _timeText->setText(formatConnectionDuration(state.connectionDuration()), theme.mainText);
}

void HomeScreen::_restyleServerInfo(const AppTheme& theme, const SsProfilePtr& profile,
                                    const QString& lang) {
  const bool ready = isProfileReady(profile);
  _server->setVisible(ready);
  _server->setTheme(theme);
  if (!ready) return;
  const QString values[4] = {QString::fromUtf8(settings::kServerName),
                             QString::number(profile->port()), QStringLiteral("Shadowsocks"),
                             profile->method()};
  const char* keys[4] = {"server", "port", "protocol", "encryption"};
  for (int i = 0; i < 4; ++i) {
    _serverRows[i]->set(t(QString::fromLatin1(keys[i]), lang), values[i], i == 3, theme);
  }
}

void HomeScreen::_restyleButtons(const AppTheme& theme, const QString& lang) {
  _import->setText(t(QStringLiteral("import_"), lang));
  _import->setTheme(theme);
  _settings->setText(t(QStringLiteral("settings"), lang));
  _settings->setTheme(theme);
}

// Gaps only around the blocks that are shown, so the column stays evenly spaced.
void HomeScreen::_respaceColumn() {
  bool gapsChanged = false;
  for (Card* block : {_errorBox, _stats, _server}) {
    QLayoutItem* next = _columnLayout->itemAt(_columnLayout->indexOf(block) + 1);
    if (QSpacerItem* gap = next ? next->spacerItem() : nullptr) {
      const int height = block->isVisibleTo(_column) ? 12 : 0;
      if (gap->sizeHint().height() != height) {
        gap->changeSize(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed);
        gapsChanged = true;
      }
    }
  }
  if (gapsChanged) _columnLayout->invalidate();
}

void HomeScreen::_updateAnimations(VpnStatus status) {
  auto repeatFrom = [](QVariantAnimation* a, qreal forwardTime) {
    if (a->state() == QAbstractAnimation::Running) return;
    a->start();
    a->setCurrentTime(int(forwardTime));
  };
  switch (status) {
    case VpnStatus::disconnected:
      for (QVariantAnimation* a : {_rotationController, _pulseController}) {
        a->stop();
        a->setCurrentTime(0);
      }
      break;
    case VpnStatus::connecting:
    case VpnStatus::disconnecting:
      repeatFrom(_rotationController,
                 _rotationController->currentValue().toDouble() * _rotationController->duration());
      _pulseController->stop();
      break;
    case VpnStatus::connected:
      _rotationController->stop();
      repeatFrom(_pulseController, _pulseController->currentValue().toDouble() * 1500);
      break;
  }
}

QString HomeScreen::timeText() const {
  return _timeText->text();
}

QStringList HomeScreen::serverRows() const {
  QStringList rows;
  for (const InfoRow* r : _serverRows) rows << r->summary();
  return rows;
}

void HomeScreen::_placeScrollBar() {
  const QScrollBar* inner = _scroll->verticalScrollBar();
  _scrollBar->setRange(inner->minimum(), inner->maximum());
  _scrollBar->setPageStep(inner->pageStep());
  _scrollBar->setSingleStep(inner->singleStep());
  _scrollBar->setValue(inner->value());
  const QRect area = _scroll->geometry();
  _scrollBar->setGeometry(area.right() + 1 - kScrollBarWidth, area.top(), kScrollBarWidth,
                          area.height());
  _scrollBar->setVisible(inner->maximum() > inner->minimum());
  _scrollBar->raise();
}

void HomeScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _placeScrollBar();
}

void HomeScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _page);
}

void HomeScreen::_openImport() {
  auto* dialog = new ImportDialog(_scope, window(), _importOptions.value_or(ImportOptions()));
  dialog->open();
}

void HomeScreen::_openSettings() {
  auto* panel = new SettingsPanel(_scope, window());
  panel->open();
}

}  // namespace tessaril::app
