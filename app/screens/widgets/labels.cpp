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

// U+2060 WORD JOINER: the line breaker never breaks next to it, and it has no width.
constexpr char16_t kJoiner = 0x2060;

bool isHiragana(char16_t c) {
  return c >= 0x3041 && c <= 0x309F;
}
bool isKatakana(char16_t c) {
  return (c >= 0x30A0 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF);
}
bool isKanji(char16_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || c == 0x3005;
}
// Small kana and the prolonged sound mark belong to the character before them.
bool isDependentKana(char16_t c) {
  return QStringView(u"ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶー").contains(QChar(c));
}

// Japanese has no spaces: the line breaker would break between any two characters, also inside
// a word ("接 / 続情報"). Phrases end where kana of the grammar (hiragana) give way to a new word
// (kanji, katakana, Latin) and after a comma or full stop: joiners keep every other pair together.
// Text without kana (Chinese, English) is left as it is.
QString joinJapanesePhrases(const QString& paragraph) {
  bool kana = false;
  for (const QChar c : paragraph) kana = kana || isHiragana(c.unicode()) || isKatakana(c.unicode());
  if (!kana) return paragraph;
  QString out;
  out.reserve(paragraph.size() * 2);
  for (qsizetype i = 0; i < paragraph.size(); ++i) {
    const char16_t c = paragraph[i].unicode();
    if (i > 0) {
      const char16_t before = paragraph[i - 1].unicode();
      const bool cjk = isHiragana(c) || isKatakana(c) || isKanji(c) || isHiragana(before) ||
                       isKatakana(before) || isKanji(before);
      const bool phraseEnds = (isHiragana(before) && !isHiragana(c) && !isDependentKana(c)) ||
                              QStringView(u"、。").contains(QChar(before));
      const bool spaced = paragraph[i].isSpace() || paragraph[i - 1].isSpace();
      if (cjk && !phraseEnds && !spaced) out += QChar(kJoiner);
    }
    out += paragraph[i];
  }
  return out;
}

// The lines of `paragraph` wrapped at `width`; when `strict`, none if a line had to be wider.
QStringList wrapParagraph(const QString& paragraph, const QFont& font, qreal width, bool strict) {
  QTextLayout layout(paragraph, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  QStringList lines;
  bool overflow = false;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    overflow = overflow || line.naturalTextWidth() > width;
    lines << paragraph.mid(line.textStart(), line.textLength()).trimmed().remove(QChar(kJoiner));
  }
  layout.endLayout();
  if (overflow && strict) lines.clear();
  return lines;
}

QStringList balancedParagraph(const QString& paragraph, const QFont& font, int width, bool strict) {
  const QStringList greedy = wrapParagraph(paragraph, font, width, strict);
  if (greedy.size() <= 1) return greedy;
  // The narrowest width that needs no more lines than the full width does.
  int lo = 1, hi = width;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    const QStringList lines = wrapParagraph(paragraph, font, mid, strict);
    if (!lines.isEmpty() && lines.size() <= greedy.size()) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return wrapParagraph(paragraph, font, hi, strict);
}

}  // namespace

QStringList balancedLines(const QString& text, const QFont& font, int width) {
  QStringList out;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    // A phrase wider than the line is broken where it must, as plain wrapping does.
    QStringList lines = balancedParagraph(joinJapanesePhrases(paragraph), font, width, true);
    if (lines.isEmpty()) lines = balancedParagraph(paragraph, font, width, false);
    out << lines;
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
