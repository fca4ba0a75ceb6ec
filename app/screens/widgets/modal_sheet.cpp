/*
 * Shows a centred card over a dimmed host window and keeps the keyboard focus inside it. open()
 * remembers the focused widget, places the card, shows the sheet and moves the focus in; closing
 * hands the focus back and deletes the sheet. Event filters on the host and the card repeat the
 * placement when either needs a new size. SheetScrollArea reports its content's full height, so
 * the card grows to fit until the window limits it and scrolling takes over.
 */
#include "screens/widgets/modal_sheet.h"

#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include "screens/widgets/surfaces.h"

namespace tessaril::app {

SheetScrollArea::SheetScrollArea(QWidget* content, QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);  // the rows take the focus; the column itself shows nothing
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  setWidget(content);
  content->setAutoFillBackground(false);  // setWidget turned it on: the card shows through
}

// Content with wrapped text has a height that depends on `width`; other content falls back to its
// size hint.
int SheetScrollArea::heightForWidth(int width) const {
  const QLayout* layout = widget()->layout();
  return layout != nullptr && layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                          : widget()->sizeHint().height();
}

QSize SheetScrollArea::sizeHint() const {
  const QSize content = widget()->sizeHint();
  return {content.width(), heightForWidth(content.width())};
}

void SheetScrollArea::setTheme(const AppTheme& theme) {
  const QString style = thinScrollBarStyle(theme.colors.outline);
  // Setting a style sheet restyles the bar even if the text is the same, so an equal one is
  // skipped.
  if (verticalScrollBar()->styleSheet() != style) verticalScrollBar()->setStyleSheet(style);
}

ModalSheet::ModalSheet(QWidget* host, int maxWidth)
    : QWidget(host), _card(new Card(this)), _maxWidth(maxWidth) {
  // Closing also deletes the sheet: a caller must not use its pointer after that.
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  host->installEventFilter(this);
  _card->installEventFilter(this);
}

void ModalSheet::setTheme(const AppTheme& theme) {
  _card->setTheme(theme);
}

void ModalSheet::open() {
  QWidget* before = window()->focusWidget();
  // A widget inside the sheet is not remembered, since it goes away with the sheet. The QPointer
  // clears itself if the remembered widget is destroyed meanwhile.
  _returnFocus = before != nullptr && !isAncestorOf(before) ? before : nullptr;
  _place();
  show();
  raise();
  // With no control to focus, the sheet takes the focus itself, so that Escape still reaches
  // keyPressEvent.
  QWidget* first = firstFocus();
  (first != nullptr ? first : this)->setFocus(Qt::OtherFocusReason);
  if (first != nullptr) _bringIntoView(first);
}

// Climbs from `w` to the nearest scroll area within the sheet and leaves 8 px of room above and
// below. Without one nothing happens.
void ModalSheet::_bringIntoView(QWidget* w) {
  for (QWidget* p = w->parentWidget(); p != nullptr && p != this; p = p->parentWidget()) {
    if (auto* scroll = qobject_cast<QScrollArea*>(p)) {
      scroll->ensureWidgetVisible(w, 0, 8);
      return;
    }
  }
}

// Qt's focus chain is a ring through the whole window, so the walk starts after the sheet, ends on
// coming back to it and drops widgets outside it.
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
    if (w->focusPolicy() & Qt::ClickFocus) return w;
  }
  // Null when the chain is empty; open() handles that.
  return chain.value(0);
}

// Qt passes a Tab press up from the focused child to its parents, so it arrives here before it can
// reach the window.
bool ModalSheet::focusNextPrevChild(bool next) {
  if (!isVisible()) return QWidget::focusNextPrevChild(next);
  // Tab walks round the sheet's own controls; the screen behind the barrier stays out of reach.
  const QList<QWidget*> chain = focusChain();
  // True reports the key as handled, which keeps the focus from leaving the sheet.
  if (chain.isEmpty()) return true;
  const qsizetype n = chain.size();
  const qsizetype i = chain.indexOf(window()->focusWidget());
  // Adding n - 1 steps back without going negative: with 4 controls, back from 0 gives 3 and
  // forward from 3 gives 0. An index of -1, as when the sheet itself has the focus, starts at
  // either end.
  const qsizetype j = i < 0 ? (next ? 0 : n - 1) : (i + (next ? 1 : n - 1)) % n;
  chain[j]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  _bringIntoView(chain[j]);
  return true;
}

void ModalSheet::closeEvent(QCloseEvent* event) {
  if (_returnFocus != nullptr && _returnFocus->isVisible()) {
    _returnFocus->setFocus(Qt::OtherFocusReason);
  }
  QWidget::closeEvent(event);
}

void ModalSheet::_place() {
  if (parentWidget() == nullptr) return;
  setGeometry(parentWidget()->rect());
  const int margin = 20;
  // In a window 400 wide, a maximum of 480 gives min(480, 360) = 360, placed at x = 20.
  const int w = std::min(_maxWidth, width() - 2 * margin);
  // Wrapped texts (a two-line outcome message) need the height for the width they get.
  QLayout* layout = _card->layout();
  const int wanted = layout != nullptr && layout->hasHeightForWidth()
                         ? layout->totalHeightForWidth(w)
                         : _card->sizeHint().height();
  const int h = std::min(wanted, height() - 2 * margin);
  _card->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

bool ModalSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) _place();
  // No layout manages the card, so a change of its content's size has to be answered here.
  if (watched == _card && event->type() == QEvent::LayoutRequest) _place();
  return QWidget::eventFilter(watched, event);
}

void ModalSheet::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 138));  // the toolkit's usual modal barrier (54 % black)
}

// A press that the card's children ignore travels up to the sheet too, so the position decides
// whether it was outside.
void ModalSheet::mousePressEvent(QMouseEvent* event) {
  if (!_card->geometry().contains(event->position().toPoint())) close();
}

void ModalSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace tessaril::app
