#include "screens/widgets/labels.h"

#include <QEvent>
#include <QPalette>
#include <QTextLayout>
#include <QTextOption>

namespace tessaril::app {

void applyTextStyle(QLabel* label, const TextStyle& style) {
  applyTextStyle(label, style, style.color);
}

void applyTextStyle(QLabel* label, const TextStyle& style, const QColor& color) {
  const QFont font = style.font();
  if (label->font() != font) label->setFont(font);
  if (label->palette().color(QPalette::WindowText) == color) return;
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  pal.setColor(QPalette::Text, color);
  label->setPalette(pal);
}

namespace {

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

QStringList balancedLines(const QString& text, const QFont& font, int width) {
  QStringList out;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    const QStringList greedy = wrapParagraph(paragraph, font, width);
    if (greedy.size() <= 1) {
      out << greedy.value(0, paragraph);
      continue;
    }
    // The narrowest width that needs no more lines than the full width does.
    int lo = 1, hi = width;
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
  if (event->type() == QEvent::FontChange) _wrap();
}

void BalancedLabel::_wrap() {
  // A little room for the rich text layout's own rounding.
  const int width = contentsRect().width() - 2;
  const QStringList lines =
      width > 0 ? balancedLines(_text, font(), width) : _text.split(QLatin1Char('\n'));
  QString shown;
  if (_frame.isEmpty()) {
    shown = lines.join(QLatin1Char('\n'));
  } else {
    QStringList escaped;
    for (const QString& line : lines) escaped << line.toHtmlEscaped();
    shown = _frame.arg(escaped.join(QStringLiteral("<br>")));
  }
  if (shown != text()) setText(shown);
}

}  // namespace tessaril::app
