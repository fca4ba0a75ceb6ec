/*
 * Paints a label and value pair by hand: set() stores the texts and the theme and asks for a
 * repaint, and paintEvent() works out both widths afresh from the current size.
 */
#include "screens/info_row.h"

#include <QFontMetrics>
#include <QPainter>

namespace tessaril::app {

using namespace fixed_colors;

InfoRow::InfoRow(QWidget* parent) : QWidget(parent) {
  setFixedHeight(34);
}

void InfoRow::set(const QString& label, const QString& value, bool last, const AppTheme& theme) {
  _label = label;
  _value = value;
  _last = last;
  // Only the address is kept, so the theme must outlive the row.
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
  // The label gets at most 45 percent: a row 300 wide caps it at 135 and leaves the value 300 -
  // 135 - 16 = 149.
  const int labelW = std::min(lfm.horizontalAdvance(_label) + 2, width() * 45 / 100);
  p.setFont(lf);
  p.setPen(_theme->greyText);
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

}  // namespace tessaril::app
