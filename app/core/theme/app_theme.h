#pragma once

// The app's two visual themes (colours, text scale, component styles) and the few colours that
// stay the same in both.

#include <QColor>
#include <QFont>

namespace tessaril::app {

enum class Brightness { light, dark };

// One role of the text scale. lineHeight 0 keeps the font's own line spacing.
struct TextStyle {
  int size = 14;
  int weight = 400;
  qreal letterSpacing = 0;
  qreal lineHeight = 0;
  QColor color;

  QFont font() const;
};

// The roles of the text scale that the screens use.
struct TextTheme {
  TextStyle displayMedium;
  TextStyle titleLarge, titleMedium, titleSmall;
  TextStyle bodyLarge, bodyMedium;
  TextStyle labelSmall;
};

struct ColorScheme {
  QColor primary, outline;
};

// Filled and outlined buttons share one shape; only the colours differ.
struct ButtonStyle {
  QColor background;  // transparent for outlined buttons
  QColor foreground;
  QColor border;  // transparent for filled buttons
  qreal radius = 12;
  int minHeight = 52;
  TextStyle text;
};

struct CardStyle {
  QColor background, border;
  qreal radius = 16;
};

struct InputStyle {
  // `hint` is the leading icon's; `placeholder` the hint text's, dark enough to read.
  QColor fill, border, focusBorder, hint, text, placeholder;
  qreal radius = 12;
  qreal borderWidth = 1;
  qreal focusBorderWidth = 2;
  TextStyle hintText;
};

struct DividerStyle {
  QColor color;
  int thickness = 1;
};

// The app's two visual themes. Everything a screen paints takes its colours and type from here,
// apart from the fixed colours below.
class AppTheme {
 public:
  static const AppTheme& light();
  static const AppTheme& dark();
  static const AppTheme& of(bool isDark) { return isDark ? dark() : light(); }

  Brightness brightness = Brightness::light;
  ColorScheme colors;
  QColor pageBackground, mainText, mutedText, hintText;
  // Red for failure texts (and their icons): the error colour on light pages; on the dark pages
  // and surfaces that red reads poorly, so a lighter one.
  QColor errorText;
  // The faint red behind a failure message, and the failure text on it (a shade darker than
  // errorText, which the tint would leave too pale on a light page).
  QColor errorFill, errorBoxText;
  // Text in the fixed colours below (connection states, import success, grey labels, brand and
  // active language): on a light page those colours are too pale to read, so text there takes a
  // darker shade of the same hue, and on a dark page the accent a lighter one. Fills, rings,
  // buttons and icons keep the fixed colours.
  QColor connectedText, busyText, successText, greyText, accentText;
  TextTheme text;

  ButtonStyle filledButton, outlinedButton;
  CardStyle card;
  InputStyle input;
  DividerStyle divider;

  bool isDark() const { return brightness == Brightness::dark; }

  // Exposed for the tests of the text scale; screens use `text`.
  static TextTheme buildTextTheme(Brightness brightness) { return _buildTextTheme(brightness); }

 private:
  static AppTheme _build(Brightness brightness);
  static TextTheme _buildTextTheme(Brightness brightness);
};

// Colours that stay the same in both themes: the brand accent, the connection states' colours on
// the home screen, and the import's success message.
namespace fixed_colors {
inline const QColor kAccent{0x7C, 0x3A, 0xED};
inline const QColor kGrey{0x88, 0x96, 0xAB};
inline const QColor kOrange{0xFF, 0x98, 0x00};
inline const QColor kGreen{0x00, 0xC8, 0x53};
inline const QColor kRed{0xDC, 0x26, 0x26};
inline const QColor kImportSuccessGreen{0x10, 0xB9, 0x81};
}  // namespace fixed_colors

// Colour with the given opacity (0..1), as the screens' "state colour at 15 %" and the like.
QColor withOpacity(QColor color, qreal opacity);

}  // namespace tessaril::app
