#pragma once

// Text in labels: the theme's text styles applied, and lines balanced for the width.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QStringList>

#include "core/theme/app_theme.h"

namespace tessaril::app {

void applyTextStyle(QLabel* label, const TextStyle& style);
void applyTextStyle(QLabel* label, const TextStyle& style, const QColor& color);

// `text` broken into lines no wider than `width` in `font`, each paragraph's lines about equally
// long: the fewest lines plain word wrapping needs, at the narrowest width that still gives that
// many. No line is left holding a lone short word (or two kana); line breaks of `text` stay.
QStringList balancedLines(const QString& text, const QFont& font, int width);

// A word-wrapped label whose lines are balanced for its width (see balancedLines). With an HTML
// frame (a "%1" in it takes the lines), the text is shown as rich text.
class BalancedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit BalancedLabel(QWidget* parent = nullptr);
  void setPlainText(const QString& text, const QString& htmlFrame = {});
  QString plainText() const { return _text; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _wrap();
  QString _text;
  QString _frame;
};

}  // namespace tessaril::app
