/*
 * Lays out the theme switch, three language buttons and the window buttons in one row and reports
 * clicks through the Actions callbacks, without changing theme or language itself. The result
 * comes back through setState, which recolours the buttons and translates their tips. Each
 * language button carries its language code as object name; setState and langButton find buttons
 * by it, so these names are keys.
 */
#include "screens/title_bar.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include "core/l10n.h"
#include "screens/widgets/focus_ring.h"
#include "screens/widgets/window_dragger.h"

namespace tessaril::app {

using namespace fixed_colors;

// Focus comes by Tab only, so a click leaves it where it was. sizeHint() called from a constructor
// resolves to this class's own version.
LangButton::LangButton(const QString& label, QWidget* parent) : QAbstractButton(parent) {
  setText(label);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(sizeHint());
  trackFocusVisibility();
  pressOnEnter(this);
}

QSize LangButton::sizeHint() const {
  return {30, 22};
}

// Copies both text colours, so painting needs no theme and `theme` may go away after the call.
void LangButton::setActive(bool active, const AppTheme& theme) {
  _active = active;
  _activeText = theme.accentText;
  _inactiveText = theme.greyText;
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
  p.setPen(_active ? _activeText : _inactiveText);
  p.drawText(rect(), Qt::AlignCenter, text());
}

TitleBar::TitleBar(Actions actions, QWidget* parent)
    : QWidget(parent), _actions(std::move(actions)) {
  setFixedHeight(40);
  setObjectName(QStringLiteral("titleBar"));
  // Owned by the title bar. It only watches events and lets them through, so double clicks still
  // reach mouseDoubleClickEvent.
  new WindowDragger(this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 0, 0, 0);
  row->setSpacing(0);
  _theme = new IconButton(QStringLiteral("weather-night"), QSize(32, 32), 16, this);
  // An empty callback is allowed; the click then does nothing.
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
    // Captured by value, since the click comes long after the loop's variables are gone.
    const QString code = QString::fromLatin1(codes[i]);
    connect(_langs[i], &QAbstractButton::clicked, this, [this, code] {
      if (_actions.setLocale) _actions.setLocale(code);
    });
    row->addWidget(_langs[i]);
    if (i < 2) row->addSpacing(2);
  }
  // The stretch pushes the window buttons to the right edge, where the margin is 0.
  row->addStretch(1);
  _windowButtons = new WindowButtons(true, this);
  row->addWidget(_windowButtons);
}

// Returns null for a code without a button, such as "fr".
LangButton* TitleBar::langButton(const QString& code) const {
  for (LangButton* b : _langs) {
    if (b->objectName() == code) return b;
  }
  return nullptr;
}

// The switch shows what a click leads to: in the dark theme it has the sun and the "lightTheme"
// tip.
void TitleBar::setState(const AppTheme& theme, bool dark, const QString& languageCode) {
  _background = theme.pageBackground;
  _theme->setIconName(dark ? QStringLiteral("weather-sunny") : QStringLiteral("weather-night"));
  for (LangButton* b : _langs) b->setActive(b->objectName() == languageCode, theme);
  _theme->setIconColor(kGrey);
  const QString themeTip =
      t(dark ? QStringLiteral("lightTheme") : QStringLiteral("darkTheme"), languageCode);
  _theme->setToolTip(themeTip);
  _theme->setAccessibleName(themeTip);
  for (LangButton* b : _langs) {
    // For the button "ja" the key is "language_ja", looked up in the language now shown.
    const QString tip = t(QStringLiteral("language_") + b->objectName(), languageCode);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
  }
  _windowButtons->setIconColor(kGrey);
  _windowButtons->setLanguage(languageCode);
  update();
}

void TitleBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _background);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) _windowButtons->toggleMaximized();
}

}  // namespace tessaril::app
