#include "screens/title_bar.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include "screens/widgets/focus_ring.h"
#include "screens/widgets/window_dragger.h"

namespace tessaril::app {

using namespace fixed_colors;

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
  for (LangButton* b : _langs) b->setActive(b->objectName() == languageCode, theme);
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

}  // namespace tessaril::app
