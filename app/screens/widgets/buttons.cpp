/*
 * Three clickable widgets that draw themselves on top of QAbstractButton (a themed push button, an
 * icon-only button and a list row that can carry a switch and a wrapped subtitle), plus one event
 * filter that lets Enter click them. Their setters store state and request a repaint, and each
 * paintEvent derives the whole look from that state, the hover flag and isDown(). Button reads
 * colours and metrics from a theme it points to, while the other two hold colours given to them.
 * The constructors register with the focus ring tracking and the Enter filter, so a new kind of
 * button has to do both as well.
 */
#include "screens/widgets/buttons.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <algorithm>

#include "screens/widgets/focus_ring.h"
#include "screens/widgets/icon.h"
#include "screens/widgets/spinner.h"

namespace tessaril::app {

namespace {

// Turns Return and keypad Enter into a click on the watched button. It holds no state, so one
// instance can serve many buttons; `watched` is cast unchecked, so it must be installed on
// QAbstractButtons only.
class EnterPresses : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    auto* button = static_cast<QAbstractButton*>(watched);
    // The press is consumed even when it does not click, so it does not travel on to the parent
    // widgets. Ignoring auto-repeat makes a held key click once.
    if (!button->isEnabled() || key->isAutoRepeat()) return true;
    button->click();
    return true;
  }
};

}  // namespace

void pressOnEnter(QAbstractButton* button) {
  // Created on the first call and owned by the application object, which therefore has to exist
  // before the first button is built.
  static EnterPresses* const filter = new EnterPresses(QCoreApplication::instance());
  button->installEventFilter(filter);
}

Button::Button(Variant variant, QWidget* parent)
    : QAbstractButton(parent),
      _variant(variant),
      _theme(&AppTheme::light()),
      _spinner(new Spinner(20, 2.5, this)) {
  // A child that is not hidden explicitly would appear together with its parent.
  _spinner->hide();
  _spinner->setColor(_style().foreground);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
  trackFocusVisibility();
  pressOnEnter(this);
}

// Looked up on each use rather than cached, so a change of theme needs no copying.
const ButtonStyle& Button::_style() const {
  return _variant == Variant::filled ? _theme->filledButton : _theme->outlinedButton;
}

void Button::setTheme(const AppTheme& theme) {
  // Themes are compared by address and kept by pointer: the theme must outlive the button, and
  // passing the same object again after editing it does nothing here.
  if (_theme == &theme) return;
  _theme = &theme;
  _spinner->setColor(_style().foreground);
  // The style's font and minimum height feed sizeHint(), so the layout has to ask again.
  updateGeometry();
  update();
}

void Button::setIconName(const QString& name) {
  _iconName = name;
  update();
}

// Being busy also disables the button, which blocks clicks and Enter. Leaving the busy state
// enables it whatever it was before, so a button meant to stay disabled needs setEnabled(false)
// afterwards.
void Button::setBusy(bool busy) {
  _busy = busy;
  setEnabled(!busy);
  _spinner->setVisible(busy);
  _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
  update();
}

QSize Button::sizeHint() const {
  const QFontMetrics fm(_style().text.font());
  // 18 for the icon and 8 for the gap, the same figures paintEvent uses. A label 100 wide with an
  // icon asks for 100 + 26 + 40 = 166.
  const int iconW = _iconName.isEmpty() ? 0 : 18 + 8;
  return {fm.horizontalAdvance(text()) + iconW + 40, _style().minHeight};
}

QSize Button::minimumSizeHint() const {
  return {64, _style().minHeight};
}

void Button::enterEvent(QEnterEvent*) {
  _hover = true;
  update();
}

void Button::leaveEvent(QEvent*) {
  _hover = false;
  update();
}

void Button::paintEvent(QPaintEvent*) {
  const ButtonStyle& s = _style();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A busy button is disabled too, but keeps its full colours instead of fading.
  const bool inactive = !isEnabled() && !_busy;
  const qreal bw = s.border.alpha() > 0 ? 1.0 : 0.0;
  // The pen is centred on the path, so insetting by half its width keeps the border inside the
  // widget: at width 100 the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
  const QRectF r = QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2);
  QColor bg = s.background;
  if (inactive && bg.alpha() > 0) bg = withOpacity(bg, 0.45);
  p.setPen(bw > 0 ? QPen(s.border, bw) : Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(r, s.radius, s.radius);
  if ((_hover || isDown()) && isEnabled()) {
    // Filled buttons darken a little under the pointer, outlined ones take a faint tint.
    const QColor overlay = _variant == Variant::filled
                               ? QColor(0, 0, 0, isDown() ? 46 : 26)
                               : withOpacity(s.foreground, isDown() ? 0.14 : 0.07);
    p.setPen(Qt::NoPen);
    p.setBrush(overlay);
    p.drawRoundedRect(r, s.radius, s.radius);
  }
  if (focusRingShown(this)) {
    paintFocusRing(p, rect(), s.radius);
    // On a fill of the ring's own colour, a line in the text colour just inside shows it.
    if (s.background.alpha() > 0) {
      p.setPen(QPen(s.foreground, 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5), s.radius - 3, s.radius - 3);
    }
  }
  if (_busy) {
    // Centred again here because the button may have been resized since setBusy(). The spinner is
    // a child that paints itself, so the icon and label are skipped.
    _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
    return;
  }
  QColor fg = s.foreground;
  if (inactive) fg = withOpacity(fg, 0.6);
  const QFont f = s.text.font();
  const QFontMetricsF fm(f);
  const int iconSize = 18;
  const qreal gap = _iconName.isEmpty() ? 0 : 8;
  const qreal iconW = _iconName.isEmpty() ? 0 : iconSize;
  // Keeps at least 12 pixels free on each side; a longer label is elided. At width 166 with an
  // icon, 166 - 24 - 18 - 8 leaves 116 for the text.
  const qreal avail = width() - 24 - iconW - gap;
  const QString label = fm.elidedText(text(), Qt::ElideRight, avail);
  const qreal textW = fm.horizontalAdvance(label);
  // Icon, gap and elided label are centred as one block: with a label 100 wide in a button of 166,
  // the icon starts at 20 and the text at 46.
  const qreal x0 = (width() - (iconW + gap + textW)) / 2;
  if (!_iconName.isEmpty()) {
    p.drawPixmap(QPointF(x0, (height() - iconSize) / 2.0),
                 iconPixmap(_iconName, fg, iconSize, devicePixelRatioF()));
  }
  p.setFont(f);
  p.setPen(fg);
  p.drawText(QRectF(x0 + iconW + gap, 0, textW + 2, height()), Qt::AlignVCenter | Qt::AlignLeft,
             label);
}

IconButton::IconButton(const QString& iconName, QSize size, int iconSize, QWidget* parent)
    : QAbstractButton(parent),
      _iconName(iconName),
      _size(size),
      _iconSize(iconSize),
      _iconColor(0x88, 0x96, 0xAB) {
  setFixedSize(size);
  setCursor(Qt::PointingHandCursor);
  // Reached by Tab; a click leaves the focus where it was (in a text field, say).
  setFocusPolicy(Qt::TabFocus);
  trackFocusVisibility();
  pressOnEnter(this);
}

void IconButton::setIconName(const QString& name) {
  _iconName = name;
  update();
}

void IconButton::setIconColor(const QColor& color) {
  _iconColor = color;
  update();
}

void IconButton::setHoverColor(const QColor& color, qreal opacity) {
  // The opacity is folded into the stored colour. Until this is called the colour is invalid, and
  // paintEvent falls back to a faint tint of the icon colour.
  _hoverColor = withOpacity(color, opacity);
  update();
}

void IconButton::setHoverIconColor(const QColor& color) {
  _hoverIconColor = color;
  update();
}

void IconButton::enterEvent(QEnterEvent*) {
  _hover = true;
  update();
}

void IconButton::leaveEvent(QEvent*) {
  _hover = false;
  update();
}

void IconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (_hover || isDown()) {
    QColor fill = _hoverColor.isValid() ? _hoverColor : withOpacity(_iconColor, 0.12);
    // A press strengthens the hover tint, capped at opaque: an alpha of 0.5 becomes 0.8, while 0.7
    // would give 1.12 and stops at 1.
    if (isDown()) fill.setAlphaF(std::min(1.0f, fill.alphaF() * 1.6f));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
  }
  if (focusRingShown(this)) paintFocusRing(p, rect(), 6);
  const QColor icon =
      (_hover || isDown()) && _hoverIconColor.isValid() ? _hoverIconColor : _iconColor;
  p.drawPixmap(QPointF((width() - _iconSize) / 2.0, (height() - _iconSize) / 2.0),
               iconPixmap(_iconName, icon, _iconSize, devicePixelRatioF()));
}

namespace {
constexpr QSizeF kSwitch{36, 20};
constexpr qreal kSwitchGap = 12;  // between the text and the switch, and after the switch
constexpr int kRowHeight = 44;
constexpr qreal kIconSize = 20;
// Comes to 46: left margin, icon, gap. The 12 is also the x at which paintEvent draws the icon, so
// the two must change together.
constexpr qreal kTextStart = 12 + kIconSize + 14;
constexpr int kSubtitlePadding = 9;  // above the text and below the subtitle
constexpr int kSubtitleGap = 2;      // between them
// Shared by measuring in heightForWidth() and drawing in paintEvent(), so both break the lines
// alike.
constexpr int kSubtitleFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
}  // namespace

ListItem::ListItem(const QString& iconName, QWidget* parent)
    : QAbstractButton(parent), _iconName(iconName) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(kRowHeight);
  trackFocusVisibility();
  pressOnEnter(this);
}

void ListItem::setColors(const QColor& foreground, const QColor& hover, const QColor& icon) {
  _fg = foreground;
  _hoverFill = hover;
  // An invalid `icon` colour makes the icon follow the text colour.
  _icon = icon.isValid() ? icon : foreground;
  update();
}

void ListItem::setSubtitle(const QString& text, const QColor& color) {
  _subtitle = text;
  _subtitleColor = color;
  if (_subtitle.isEmpty()) {
    setFixedHeight(kRowHeight);
  } else {
    // The fixed height from the constructor would stop the row from growing, so the limits are
    // opened and the size policy below tells layouts to ask heightForWidth(). Clearing the
    // subtitle restores the fixed row.
    setMinimumHeight(kRowHeight);
    setMaximumHeight(QWIDGETSIZE_MAX);
  }
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(!_subtitle.isEmpty());
  setSizePolicy(policy);
  updateGeometry();
  update();
}

QFont ListItem::_subtitleFont() const {
  QFont small = font();
  // A font is sized in pixels or in points, and pixelSize() is -1 for the latter. So 15 px becomes
  // 12 px, and 10 pt becomes 8 pt.
  if (small.pixelSize() > 0) {
    small.setPixelSize(small.pixelSize() - 3);
  } else {
    small.setPointSizeF(small.pointSizeF() * 0.8);
  }
  small.setWeight(QFont::Normal);
  return small;
}

// Takes the width as a parameter so that heightForWidth() can try widths the row does not have
// yet. At 300 a checkable row ends its text at 300 - 24 - 36 = 240, leaving 194; a plain one
// leaves 246. Very narrow rows get 0, not a negative width.
QRectF ListItem::_textRect(int width) const {
  const qreal end = isCheckable() ? width - 2 * kSwitchGap - kSwitch.width() : width - 8;
  return QRectF(kTextStart, 0, std::max<qreal>(0, end - kTextStart), height());
}

int ListItem::heightForWidth(int width) const {
  if (_subtitle.isEmpty()) return kRowHeight;
  const QRectF text = _textRect(width);
  const QRect wrapped =
      QFontMetrics(_subtitleFont())
          .boundingRect(QRect(0, 0, int(text.width()), 10000), kSubtitleFlags, _subtitle);
  const int wanted = kSubtitlePadding + QFontMetrics(font()).height() + kSubtitleGap +
                     wrapped.height() + kSubtitlePadding;
  return std::max(kRowHeight, wanted);
}

void ListItem::setSwitchColors(const QColor& on, const QColor& off) {
  _switchOn = on;
  _switchOff = off;
  update();
}

QSize ListItem::sizeHint() const {
  const int switchWidth = isCheckable() ? int(kSwitch.width() + kSwitchGap) : 0;
  // The subtitle does not count towards the width: a long one wraps and makes the row taller
  // instead.
  const int width = QFontMetrics(font()).horizontalAdvance(text()) + 56 + switchWidth;
  return {width, heightForWidth(width)};
}

void ListItem::_paintSwitch(QPainter& p, const QRectF& track) const {
  const qreal radius = track.height() / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? _switchOn : _switchOff);
  p.drawRoundedRect(track, radius, radius);
  // The knob keeps 2 pixels of track around it: on a 36 by 20 track it is 16 across and sits 2
  // from the left when off, 18 when on.
  const qreal knob = track.height() - 4;
  const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

void ListItem::enterEvent(QEnterEvent*) {
  _hover = true;
  update();
}

void ListItem::leaveEvent(QEvent*) {
  _hover = false;
  update();
}

void ListItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (_hover || isDown()) {
    p.setPen(Qt::NoPen);
    p.setBrush(_hoverFill);
    p.drawRoundedRect(QRectF(rect()), 10, 10);
  }
  if (focusRingShown(this)) paintFocusRing(p, rect(), 10);
  const bool twoParts = !_subtitle.isEmpty();
  const QFontMetrics title(font());
  // With a subtitle the icon stays beside the text's first line.
  const qreal iconTop = twoParts ? kSubtitlePadding + (title.height() - kIconSize) / 2.0
                                 : (height() - kIconSize) / 2.0;
  p.drawPixmap(QPointF(12, iconTop),
               iconPixmap(_iconName, _icon, int(kIconSize), devicePixelRatioF()));
  if (isCheckable()) {
    _paintSwitch(p, QRectF(width() - kSwitchGap - kSwitch.width(),
                           (height() - kSwitch.height()) / 2, kSwitch.width(), kSwitch.height()));
  }
  const QRectF textRect = _textRect(width());
  p.setFont(font());
  p.setPen(_fg);
  if (!twoParts) {
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
               title.elidedText(text(), Qt::ElideRight, int(textRect.width())));
    return;
  }
  const QRectF titleRect(textRect.left(), kSubtitlePadding, textRect.width(), title.height());
  p.drawText(titleRect, Qt::AlignVCenter | Qt::AlignLeft,
             title.elidedText(text(), Qt::ElideRight, int(textRect.width())));
  p.setFont(_subtitleFont());
  p.setPen(_subtitleColor);
  // Same width, font and flags as in heightForWidth(), so the wrapped lines fit the height the
  // layout was told.
  p.drawText(QRectF(textRect.left(), titleRect.bottom() + kSubtitleGap, textRect.width(),
                    height() - titleRect.bottom() - kSubtitleGap),
             kSubtitleFlags, _subtitle);
}

}  // namespace tessaril::app
