/*
 * Builds the light and the dark theme as plain values. light() and dark() each run _build() once,
 * on first use, and hand out the same object from then on; _build() takes the base colours from
 * paletteFor(), adds the text scale from _buildTextTheme() and fills the component styles from the
 * same palette. Many values are aggregates filled by position, so reordering the members of a
 * style struct changes what the lists here mean.
 */
#include "core/theme/app_theme.h"

namespace tessaril::app {
namespace {

// A reference, not a copy: it names the shared constant itself.
const QColor& kBrandViolet = fixed_colors::kAccent;
const QColor kLightViolet(0xA7, 0x8B, 0xFA);
const QColor& kError = fixed_colors::kRed;
const QColor kErrorOnDark(0xF8, 0x71, 0x71);

struct Palette {
  QColor surface, outline;
  QColor page, mainText, mutedText, hintText;
};

Palette paletteFor(Brightness b) {
  if (b == Brightness::light) {
    return {QColor(0xFF, 0xFF, 0xFF), QColor(0xE8, 0xEC, 0xF2), QColor(0xFA, 0xFB, 0xFD),
            QColor(0x1B, 0x24, 0x38), QColor(0x4A, 0x55, 0x68), QColor(0x88, 0x96, 0xAB)};
  }
  return {QColor(0x1E, 0x27, 0x40), QColor(0x2D, 0x37, 0x48), QColor(0x0A, 0x0E, 0x1A),
          QColor(0xF8, 0xFA, 0xFF), QColor(0xB0, 0xBE, 0xC5), QColor(0x78, 0x90, 0x9C)};
}

}  // namespace

// lineHeight and color do not reach the font, since a QFont holds neither; they have to be read
// from the TextStyle.
QFont TextStyle::font() const {
  QFont f;
  f.setPixelSize(size);
  f.setWeight(static_cast<QFont::Weight>(weight));
  if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

// Scales the alpha the colour already has: an opaque colour at opacity 0.14 gets alpha 0.14, one
// with alpha 0.5 gets 0.07.
QColor withOpacity(QColor color, qreal opacity) {
  color.setAlphaF(color.alphaF() * opacity);
  return color;
}

TextTheme AppTheme::_buildTextTheme(Brightness brightness) {
  const Palette p =
      paletteFor(brightness == Brightness::light ? Brightness::light : Brightness::dark);
  const QColor main = p.mainText;
  const QColor muted = p.mutedText;
  TextTheme t;
  t.displayMedium = {32, 700, -0.5, 1.25, main};
  t.titleLarge = {18, 600, -0.2, 0, main};
  t.titleMedium = {16, 500, 0, 0, main};
  t.titleSmall = {14, 500, 0, 0, muted};
  t.bodyLarge = {16, 400, 0, 1.7, main};
  t.bodyMedium = {15, 400, 0, 1.7, muted};
  t.labelSmall = {12, 500, 0.5, 0, muted};
  return t;
}

AppTheme AppTheme::_build(Brightness brightness) {
  const Palette p = paletteFor(brightness);
  const bool dark = brightness == Brightness::dark;
  AppTheme a;
  a.brightness = brightness;
  a.colors = {kBrandViolet, p.outline};
  a.pageBackground = p.page;
  a.mainText = p.mainText;
  a.mutedText = p.mutedText;
  a.hintText = p.hintText;
  a.errorText = dark ? kErrorOnDark : kError;
  a.errorFill = withOpacity(kError, dark ? 0.14 : 0.07);
  a.errorBoxText = dark ? kErrorOnDark : QColor(0xC8, 0x1E, 0x1E);
  a.connectedText = dark ? fixed_colors::kGreen : QColor(0x00, 0x83, 0x36);
  a.busyText = dark ? fixed_colors::kOrange : QColor(0xA6, 0x63, 0x00);
  a.successText = dark ? fixed_colors::kImportSuccessGreen : QColor(0x0C, 0x85, 0x5D);
  a.greyText = dark ? fixed_colors::kGrey : QColor(0x63, 0x73, 0x8C);
  a.accentText = dark ? kLightViolet : kBrandViolet;
  a.text = _buildTextTheme(brightness);

  const TextStyle buttonText{16, 600, -0.2, 0, Qt::white};
  a.filledButton = {kBrandViolet, Qt::white, Qt::transparent, 12, 52, buttonText};
  const QColor outlinedText = dark ? kLightViolet : kBrandViolet;
  // Copied from the filled button's text so that size, weight and spacing stay equal; only the
  // colour changes.
  TextStyle outlinedStyle = buttonText;
  outlinedStyle.color = outlinedText;
  a.outlinedButton = {Qt::transparent, outlinedText, p.outline, 12, 52, outlinedStyle};
  a.card = {p.surface, p.outline, 16};
  // Reads a.greyText, so it must come after that assignment. The colour goes into the input style
  // twice, as placeholder and in the hint's text style, and the two must agree.
  const QColor placeholder = dark ? QColor(0x7C, 0x94, 0x9F) : a.greyText;
  a.input = {p.surface,
             p.outline,
             kBrandViolet,
             p.hintText,
             p.mainText,
             placeholder,
             12,
             1,
             2,
             TextStyle{15, 400, 0, 0, placeholder}};
  a.divider = {p.outline, 1};
  return a;
}

const AppTheme& AppTheme::light() {
  static const AppTheme theme = _build(Brightness::light);
  return theme;
}

const AppTheme& AppTheme::dark() {
  static const AppTheme theme = _build(Brightness::dark);
  return theme;
}

}  // namespace tessaril::app
