/*
 * Paints the app's controls with QPainter and supplies the helpers they share: tinted icons, label
 * styles, focus rings and evenly wrapped text. Setters store colours or a theme and request a
 * repaint; paint events draw from that stored state. The buttons start the application-wide key
 * and mouse watcher when built and ask it while painting whether to show a ring. Button and
 * InputField keep a pointer to the theme they are given, so it must outlive them. ModalSheet
 * covers its host, centres a Card on it and keeps Tab among its own controls.
 */
#include "screens/widgets.h"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>
#include <cmath>
#include <numbers>

// The icons live in a static library, whose resources must be registered by hand.
static bool initIconResources() {
  // The macro declares a function, which must happen outside a namespace; that is why this helper
  // stands at global scope.
  Q_INIT_RESOURCE(icons);
  return true;
}

namespace tessaril::app {

// Returns the named SVG filled with one colour, `size` logical pixels square. Results are cached,
// so paint events can call this on each repaint.
QPixmap iconPixmap(const QString& name, const QColor& color, int size, qreal dpr) {
  // A static initialiser runs once, which registers the resources before the first lookup under
  // :/icons.
  static const bool resourcesReady = initIconResources();
  Q_UNUSED(resourcesReady);
  // Everything that changes the picture is in the key; leaving out the colour, say, would hand
  // back an icon in an old tint.
  const QString key =
      QStringLiteral("icon:%1:%2:%3:%4").arg(name).arg(color.rgba()).arg(size).arg(dpr);
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  // Size 18 at a ratio of 1.5 gives 27 device pixels; setDevicePixelRatio below makes them draw as
  // 18 again.
  const int px = qRound(size * dpr);
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The block ends the painter before the image is moved into a pixmap.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
    renderer.render(&p, QRectF(0, 0, px, px));
    // SourceIn keeps the coverage already drawn and replaces its colour, so the SVG's own colours
    // do not matter and smooth edges stay smooth.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), color);
  }
  QPixmap pixmap = QPixmap::fromImage(std::move(image));
  pixmap.setDevicePixelRatio(dpr);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

void applyTextStyle(QLabel* label, const TextStyle& style) {
  applyTextStyle(label, style, style.color);
}

void applyTextStyle(QLabel* label, const TextStyle& style, const QColor& color) {
  const QFont font = style.font();
  // Set only on a difference, as a new font or palette sends change events and can cause a new
  // layout. The font comes before the early return below, so it is applied even when the colour
  // already matches.
  if (label->font() != font) label->setFont(font);
  if (label->palette().color(QPalette::WindowText) == color) return;
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  pal.setColor(QPalette::Text, color);
  label->setPalette(pal);
}

// --- Focus ring -----------------------------------------------------------------------------

namespace {

// Watches every key and mouse press of the application to tell keyboard use from pointer use.
class FocusVisibility : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // False at first, so no ring shows before the first key press.
  bool keyboard = false;

 protected:
  // Installed on the application, it runs before the receiver handles the event: when Tab moves
  // the focus, the flag is already set. Returning false lets each event go on.
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
        _set(true);
        break;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::TouchBegin:
        _set(false);
        break;
      default:
        break;
    }
    return false;
  }

 private:
  // Only the focused widget can show a ring, so it alone is repainted.
  void _set(bool byKeyboard) {
    if (keyboard == byKeyboard) return;
    keyboard = byKeyboard;
    if (QWidget* w = QApplication::focusWidget()) w->update();
  }
};

// The tracker belongs to qApp and is deleted with it; the QPointer then turns null, and a later
// application gets a new tracker. Returns null while there is no application.
FocusVisibility* focusVisibility() {
  static QPointer<FocusVisibility> tracker;
  if (tracker == nullptr && qApp != nullptr) {
    tracker = new FocusVisibility(qApp);
    qApp->installEventFilter(tracker);
  }
  return tracker;
}

}  // namespace

// The tracker sees only events sent after its installation, so widgets call this when built, not
// first when painting.
void trackFocusVisibility() {
  focusVisibility();
}

bool focusRingShown(const QWidget* widget) {
  const FocusVisibility* tracker = focusVisibility();
  return widget->hasFocus() && tracker != nullptr && tracker->keyboard;
}

// Moving the rectangle in by 1 keeps the 2-pixel line inside it, and the radius shrinks to match:
// 4 becomes 3, and 0 stays 0. save and restore leave the caller's pen and brush untouched.
void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The primary colour is the same in both themes.
  painter.setPen(QPen(AppTheme::light().colors.primary, 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), std::max<qreal>(radius - 1, 0),
                          std::max<qreal>(radius - 1, 0));
  painter.restore();
}

// --- Balanced lines -------------------------------------------------------------------------

namespace {

// Fills each line with as many words as fit. Breaks fall only between words, so a word wider than
// `width` stays whole and runs over.
QStringList wrapParagraph(const QString& paragraph, const QFont& font, qreal width) {
  QTextLayout layout(paragraph, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines;
}

}  // namespace

// Wraps each paragraph into as few lines as the full width allows, but of similar length. A long
// line followed by a single word becomes two lines of nearly equal width.
QStringList balancedLines(const QString& text, const QFont& font, int width) {
  QStringList out;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    const QStringList greedy = wrapParagraph(paragraph, font, width);
    // One line has nothing to balance. The fallback to `paragraph` keeps a row for a paragraph
    // that yields no line.
    if (greedy.size() <= 1) {
      out << greedy.value(0, paragraph);
      continue;
    }
    // The narrowest width that needs no more lines than the full width does.
    int lo = 1, hi = width;
    // `hi` stays a width that needs no more lines than `greedy`. With width 300, mid is 150; if
    // that takes a line too many, lo becomes 151 and the next mid is 225. The search relies on a
    // wider line never needing more breaks.
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (wrapParagraph(paragraph, font, mid).size() <= greedy.size()) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    out << wrapParagraph(paragraph, font, hi);
  }
  return out;
}

BalancedLabel::BalancedLabel(QWidget* parent) : QLabel(parent) {
  setWordWrap(true);
}

// Keeps the unwrapped text, because text() holds the result for one width only. A non-empty frame
// is markup with a place marker such as %1 for the lines.
void BalancedLabel::setPlainText(const QString& text, const QString& htmlFrame) {
  _text = text;
  _frame = htmlFrame;
  setTextFormat(_frame.isEmpty() ? Qt::PlainText : Qt::RichText);
  _wrap();
}

void BalancedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _wrap();
}

void BalancedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // Another font has other word widths, so the old breaks no longer fit.
  if (event->type() == QEvent::FontChange) _wrap();
}

void BalancedLabel::_wrap() {
  // A little room for the rich text layout's own rounding.
  const int width = contentsRect().width() - 2;
  // Before the label has a usable width, only the text's own line breaks apply; resizeEvent wraps
  // again later.
  const QStringList lines =
      width > 0 ? balancedLines(_text, font(), width) : _text.split(QLatin1Char('\n'));
  QString shown;
  if (_frame.isEmpty()) {
    shown = lines.join(QLatin1Char('\n'));
  } else {
    QStringList escaped;
    // Escaped line by line before joining, so a "<" in the text is shown as typed while the <br>
    // between lines stays markup.
    for (const QString& line : lines) escaped << line.toHtmlEscaped();
    shown = _frame.arg(escaped.join(QStringLiteral("<br>")));
  }
  // setText can change the size hint and bring another resize; skipping equal text lets that cycle
  // end.
  if (shown != text()) setText(shown);
}

// --- IconView -------------------------------------------------------------------------------

IconView::IconView(QString name, int size, QWidget* parent)
    : QWidget(parent), _name(std::move(name)), _color(Qt::black), _size(size) {
  setFixedSize(size, size);
  // Mouse events go to the widget beneath, so the icon does not block its parent.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(const QString& name) {
  if (_name == name) return;
  _name = name;
  update();
}

void IconView::setColor(const QColor& color) {
  if (_color == color) return;
  _color = color;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The pixel ratio is read at each paint, so a move to a screen with another scale fetches a
  // matching pixmap.
  p.drawPixmap(0, 0, iconPixmap(_name, _color, _size, devicePixelRatioF()));
}

// --- Spinner --------------------------------------------------------------------------------

Spinner::Spinner(int diameter, qreal strokeWidth, QWidget* parent)
    : QWidget(parent), _anim(new QVariantAnimation(this)), _color(Qt::white), _stroke(strokeWidth) {
  setFixedSize(diameter, diameter);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _anim->setStartValue(0.0);
  _anim->setEndValue(1.0);
  _anim->setDuration(1400);
  _anim->setLoopCount(-1);
  // The value is not stored: each tick asks for a repaint, and paintEvent reads the animation's
  // current value.
  connect(_anim, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void Spinner::setColor(const QColor& color) {
  _color = color;
  update();
}

bool Spinner::isSpinning() const {
  return _anim->state() == QAbstractAnimation::Running;
}

// Visibility drives the animation: it starts here and stops in hideEvent, so a hidden spinner
// causes no repaints.
void Spinner::showEvent(QShowEvent*) {
  _anim->start();
}
void Spinner::hideEvent(QHideEvent*) {
  _anim->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal v = _anim->currentValue().toDouble();
  // Half the stroke plus 0.5 keeps the line inside the widget: a stroke of 2.5 gives an inset of
  // 1.75.
  const QRectF r = QRectF(rect()).adjusted(_stroke / 2 + 0.5, _stroke / 2 + 0.5, -_stroke / 2 - 0.5,
                                           -_stroke / 2 - 0.5);
  p.setPen(QPen(withOpacity(_color, 0.3), _stroke));
  p.drawEllipse(r);
  QPen pen(_color, _stroke);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // The arc grows and shrinks while the whole ring turns.
  const qreal sweep = 70 + 180 * (0.5 - 0.5 * std::cos(v * 2 * std::numbers::pi));
  // Over one loop `v` runs from 0 to 1: the start turns twice round, and the sweep goes from 70
  // degrees to 250 at the middle and back to 70, so the loops join without a jump.
  const qreal start = -v * 720;
  // drawArc counts in sixteenths of a degree, with negative values clockwise.
  p.drawArc(r, qRound(start * 16), qRound(-sweep * 16));
}

// --- Button ---------------------------------------------------------------------------------

Button::Button(Variant variant, QWidget* parent)
    : QAbstractButton(parent),
      _variant(variant),
      _theme(&AppTheme::light()),
      _spinner(new Spinner(20, 2.5, this)) {
  // Without an explicit hide, the spinner would appear together with the button.
  _spinner->hide();
  _spinner->setColor(_style().foreground);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAttribute(Qt::WA_Hover);
  trackFocusVisibility();
}

const ButtonStyle& Button::_style() const {
  return _variant == Variant::filled ? _theme->filledButton : _theme->outlinedButton;
}

void Button::setTheme(const AppTheme& theme) {
  // Compares addresses, not contents: a theme object altered in place is not noticed here.
  if (_theme == &theme) return;
  _theme = &theme;
  _spinner->setColor(_style().foreground);
  // Font and minimum height come from the theme, so the layout has to ask for the size again.
  updateGeometry();
  update();
}

void Button::setIconName(const QString& name) {
  _iconName = name;
  update();
}

// Busy also disables the button, which blocks further clicks. Ending it enables the button
// whatever its state was before, so a caller who wants it disabled must do that afterwards.
void Button::setBusy(bool busy) {
  _busy = busy;
  setEnabled(!busy);
  _spinner->setVisible(busy);
  _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
  update();
}

// A 60-pixel label with an icon asks for 60 + 26 + 40 = 126 pixels.
QSize Button::sizeHint() const {
  const QFontMetrics fm(_style().text.font());
  const int iconW = _iconName.isEmpty() ? 0 : 18 + 8;
  return {fm.horizontalAdvance(text()) + iconW + 40, _style().minHeight};
}

// Smaller than the hint; paintEvent shortens a label that does not fit.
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

// Draws from back to front: fill, pointer overlay, focus ring, then icon and label. A busy button
// stops before the label, because the spinner is a child that paints itself.
void Button::paintEvent(QPaintEvent*) {
  const ButtonStyle& s = _style();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A busy button is disabled too, but keeps its full colours.
  const bool inactive = !isEnabled() && !_busy;
  // A pen is centred on its path, so half the border width is taken off each side; a transparent
  // border takes nothing.
  const qreal bw = s.border.alpha() > 0 ? 1.0 : 0.0;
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
    // Centred again here, as the button may have been resized since setBusy.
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
  // With an icon and a width of 200, 200 - 24 - 18 - 8 = 150 pixels are left for the label. A
  // 60-pixel label then starts its group at x0 = (200 - 86) / 2 = 57.
  const qreal avail = width() - 24 - iconW - gap;
  const QString label = fm.elidedText(text(), Qt::ElideRight, avail);
  const qreal textW = fm.horizontalAdvance(label);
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

// --- Card and Divider -----------------------------------------------------------------------

Card::Card(QWidget* parent) : QWidget(parent) {
  // Gives the card usable colours before its owner sets a theme.
  setTheme(AppTheme::light());
}

void Card::setTheme(const AppTheme& theme) {
  setColors(theme.card.background, theme.card.border, theme.card.radius);
}

void Card::setColors(const QColor& fill, const QColor& border, qreal radius) {
  // Setting the same colours again costs no repaint.
  if (_fill == fill && _border == border && _radius == radius) return;
  _fill = fill;
  _border = border;
  _radius = radius;
  update();
}

void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(_border, 1));
  p.setBrush(_fill);
  // The half-pixel inset puts the 1-pixel border on whole pixels, inside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setTheme(AppTheme::light());
}

void Divider::setTheme(const AppTheme& theme) {
  _color = theme.divider.color;
  setFixedHeight(theme.divider.thickness);
  update();
}

void Divider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _color);
}

// --- InputField -----------------------------------------------------------------------------

InputField::InputField(const QString& iconName, QWidget* parent)
    : QWidget(parent),
      _theme(&AppTheme::light()),
      _icon(new IconView(iconName, 20, this)),
      _edit(new QLineEdit(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 0, 12, 0);
  row->setSpacing(10);
  row->addWidget(_icon);
  row->addWidget(_edit, 1);
  _edit->setFrame(false);
  _edit->setAttribute(Qt::WA_MacShowFocusRect, false);
  // The focus belongs to the line edit, while the border that shows it is painted by this widget.
  _edit->installEventFilter(this);
  setFixedHeight(52);
  setCursor(Qt::IBeamCursor);
  setTheme(*_theme);
}

void InputField::setTheme(const AppTheme& theme) {
  _theme = &theme;
  const InputStyle& s = theme.input;
  _icon->setColor(s.hint);
  QFont f = s.hintText.font();
  _edit->setFont(f);
  QPalette pal = _edit->palette();
  // Transparent, so the rounded fill painted by the field shows behind the text.
  pal.setColor(QPalette::Base, Qt::transparent);
  pal.setColor(QPalette::Text, s.text);
  pal.setColor(QPalette::PlaceholderText, s.hint);
  pal.setColor(QPalette::Highlight, withOpacity(theme.colors.primary, 0.35));
  pal.setColor(QPalette::HighlightedText, s.text);
  _edit->setPalette(pal);
  update();
}

// Only asks for a repaint; the event still goes on to the line edit.
bool InputField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    update();
  }
  return QWidget::eventFilter(watched, event);
}

void InputField::paintEvent(QPaintEvent*) {
  const InputStyle& s = _theme->input;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool focused = _edit->hasFocus();
  // The inset follows the border's width, so a thicker focus border grows inwards and is not cut
  // off at the widget's edge.
  const qreal bw = focused ? s.focusBorderWidth : s.borderWidth;
  p.setPen(QPen(focused ? s.focusBorder : s.border, bw));
  p.setBrush(s.fill);
  p.drawRoundedRect(QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2), s.radius, s.radius);
}

// --- IconButton -----------------------------------------------------------------------------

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
  _hoverColor = withOpacity(color, opacity);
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
    // Until setHoverColor is called the hover colour is invalid, and a tint of the icon's colour
    // takes its place.
    QColor fill = _hoverColor.isValid() ? _hoverColor : withOpacity(_iconColor, 0.12);
    if (isDown()) fill = withOpacity(fill, 1.6);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
  }
  if (focusRingShown(this)) paintFocusRing(p, rect(), 6);
  p.drawPixmap(QPointF((width() - _iconSize) / 2.0, (height() - _iconSize) / 2.0),
               iconPixmap(_iconName, _iconColor, _iconSize, devicePixelRatioF()));
}

// --- ListItem -------------------------------------------------------------------------------

ListItem::ListItem(const QString& iconName, QWidget* parent)
    : QAbstractButton(parent), _iconName(iconName) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(44);
  trackFocusVisibility();
}

// The text and hover colours are set here and not taken from a theme, so the owner calls this
// again when the theme changes.
void ListItem::setColors(const QColor& foreground, const QColor& hover) {
  _fg = foreground;
  _hoverFill = hover;
  update();
}

QSize ListItem::sizeHint() const {
  // The 56 covers 46 pixels before the text and 8 after it, as in paintEvent, plus 2 spare, so a
  // label at the hinted width is not shortened.
  return {QFontMetrics(font()).horizontalAdvance(text()) + 56, 44};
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
  const int iconSize = 20;
  p.drawPixmap(QPointF(12, (height() - iconSize) / 2.0),
               iconPixmap(_iconName, _fg, iconSize, devicePixelRatioF()));
  p.setFont(font());
  p.setPen(_fg);
  const QRectF textRect(12 + iconSize + 14, 0, width() - (12 + iconSize + 14) - 8, height());
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
             QFontMetrics(font()).elidedText(text(), Qt::ElideRight, int(textRect.width())));
}

// --- WindowDragger --------------------------------------------------------------------------

WindowDragger::WindowDragger(QWidget* handle) : QObject(handle), _handle(handle) {
  handle->installEventFilter(this);
}

// Returns false on every path, so the handle still receives its own mouse events.
bool WindowDragger::eventFilter(QObject* watched, QEvent* event) {
  if (watched != _handle) return false;
  QWidget* window = _handle->window();
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton || window->isFullScreen()) return false;
      QWindow* handle = window->windowHandle();
      // The platform is asked to move the window first; moving by hand is the fallback when it
      // declines or there is no native window yet.
      _manual = handle == nullptr || !handle->startSystemMove();
      // A press at (500, 300) with the frame at (400, 280) stores (100, 20); moving the pointer to
      // (510, 300) then puts the window at (410, 280). The frame's corner is used because move()
      // places the frame.
      _offset = mouse->globalPosition().toPoint() - window->frameGeometry().topLeft();
      return false;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (_manual && (mouse->buttons() & Qt::LeftButton) && !window->isFullScreen()) {
        window->move(mouse->globalPosition().toPoint() - _offset);
      }
      return false;
    }
    case QEvent::MouseButtonRelease:
      _manual = false;
      return false;
    default:
      return false;
  }
}

// --- ModalSheet -----------------------------------------------------------------------------

ModalSheet::ModalSheet(QWidget* host, int maxWidth)
    : QWidget(host), _card(new Card(this)), _maxWidth(maxWidth) {
  // Closing deletes the sheet, so it must be created with new, and plain pointers to it are dead
  // afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  // The sheet can hold the focus itself when it has no suitable control, so Escape still reaches
  // it.
  setFocusPolicy(Qt::StrongFocus);
  // The host's resizes and the card's layout requests both lead to _place.
  host->installEventFilter(this);
  _card->installEventFilter(this);
}

void ModalSheet::setTheme(const AppTheme& theme) {
  _card->setTheme(theme);
}

void ModalSheet::open() {
  QWidget* before = window()->focusWidget();
  // Read before the sheet takes the focus. A widget inside the sheet is not remembered, as it goes
  // away with it.
  _returnFocus = before != nullptr && !isAncestorOf(before) ? before : nullptr;
  // Placed before it is shown, so it does not appear at an old position.
  _place();
  show();
  raise();
  QWidget* first = firstFocus();
  (first != nullptr ? first : this)->setFocus(Qt::OtherFocusReason);
}

// Qt's focus chain is a ring through the whole window. The walk starts after the sheet, ends on
// coming back to it, and keeps the sheet's descendants that are visible, enabled and reachable by
// Tab.
QList<QWidget*> ModalSheet::focusChain() const {
  QList<QWidget*> chain;
  for (QWidget* w = nextInFocusChain(); w != nullptr && w != this; w = w->nextInFocusChain()) {
    if (isAncestorOf(w) && w->isVisibleTo(this) && w->isEnabled() &&
        (w->focusPolicy() & Qt::TabFocus)) {
      chain << w;
    }
  }
  return chain;
}

QWidget* ModalSheet::firstFocus() const {
  const QList<QWidget*> chain = focusChain();
  // The header's close button comes first in the chain; start on the sheet's content instead.
  for (QWidget* w : chain) {
    // An IconButton accepts focus by Tab only and is passed over here, while a text field also
    // takes it by click.
    if (w->focusPolicy() & Qt::ClickFocus) return w;
  }
  // With no such control the first in the chain serves; an empty chain gives null, and open()
  // focuses the sheet itself.
  return chain.value(0);
}

// Qt hands a Tab press from the focused child up through its parents, so this override meets it
// before the window does.
bool ModalSheet::focusNextPrevChild(bool next) {
  if (!isVisible()) return QWidget::focusNextPrevChild(next);
  // Tab walks round the sheet's own controls; the screen behind the barrier stays out of reach.
  const QList<QWidget*> chain = focusChain();
  // Returning true reports the key as handled, which keeps the focus from leaving the sheet.
  if (chain.isEmpty()) return true;
  const qsizetype n = chain.size();
  const qsizetype i = chain.indexOf(window()->focusWidget());
  // With three controls, going back from index 0 gives (0 + 2) % 3 = 2, and forward from 2 gives
  // 0. If the focus is on none of them, it enters at the first or the last.
  const qsizetype j = i < 0 ? (next ? 0 : n - 1) : (i + (next ? 1 : n - 1)) % n;
  chain[j]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void ModalSheet::closeEvent(QCloseEvent* event) {
  // A widget hidden in the meantime does not get the focus back.
  if (_returnFocus != nullptr && _returnFocus->isVisible()) {
    _returnFocus->setFocus(Qt::OtherFocusReason);
  }
  QWidget::closeEvent(event);
}

void ModalSheet::_place() {
  if (parentWidget() == nullptr) return;
  setGeometry(parentWidget()->rect());
  const int margin = 20;
  // At a host width of 420, a maximum of 360 is used in full, while one of 400 is cut to 380.
  const int w = std::min(_maxWidth, width() - 2 * margin);
  // Wrapped texts (a two-line outcome message) need the height for the width they get.
  QLayout* layout = _card->layout();
  const int wanted = layout != nullptr && layout->hasHeightForWidth()
                         ? layout->totalHeightForWidth(w)
                         : _card->sizeHint().height();
  // A card taller than the host allows is limited, so a margin stays above and below.
  const int h = std::min(wanted, height() - 2 * margin);
  _card->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

bool ModalSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) _place();
  // The card's layout sends this when its contents change size, for example when a message
  // appears, and the card is then measured and centred again.
  if (watched == _card && event->type() == QEvent::LayoutRequest) _place();
  return QWidget::eventFilter(watched, event);
}

void ModalSheet::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 138));  // the toolkit's usual modal barrier (54 % black)
}

// A press on the barrier closes the sheet. The event is not passed on, so the host behind does not
// receive it.
void ModalSheet::mousePressEvent(QMouseEvent* event) {
  if (!_card->geometry().contains(event->position().toPoint())) close();
}

// Keys that the focused control leaves unhandled travel up to the sheet, so Escape works from its
// controls too.
void ModalSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace tessaril::app

#include "widgets.moc"
