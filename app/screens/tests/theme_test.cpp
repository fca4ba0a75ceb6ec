/*
 * Pins the values of the light and dark themes and measures how readable their text is. The first
 * three tests compare colours, text styles and component styles with literals, so changing a
 * pinned value means changing it here too. The last test takes its colours from the theme objects,
 * flattens translucent fills to opaque colours and computes a contrast ratio for each pair. Text
 * pairs must reach the limit, while the other marks are only printed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "core/theme/app_theme.h"

namespace tessaril::app {
namespace {

TEST(AppTheme, ColourTablePerBrightness) {
  const AppTheme& l = AppTheme::light();
  const AppTheme& d = AppTheme::dark();
  EXPECT_FALSE(l.isDark());
  EXPECT_TRUE(d.isDark());
  // The primary colour is the same in both themes; the surfaces, outlines and secondary text below
  // differ.
  EXPECT_EQ(l.colors.primary, QColor("#7C3AED"));
  EXPECT_EQ(d.colors.primary, QColor("#7C3AED"));
  EXPECT_EQ(l.card.background, QColor("#FFFFFF"));
  EXPECT_EQ(d.card.background, QColor("#1E2740"));
  EXPECT_EQ(l.colors.outline, QColor("#E8ECF2"));
  EXPECT_EQ(d.colors.outline, QColor("#2D3748"));
  EXPECT_EQ(l.pageBackground, QColor("#FAFBFD"));
  EXPECT_EQ(d.pageBackground, QColor("#0A0E1A"));
  EXPECT_EQ(l.mutedText, QColor("#4A5568"));
  EXPECT_EQ(d.mutedText, QColor("#B0BEC5"));
  EXPECT_EQ(l.hintText, QColor("#8896AB"));
  EXPECT_EQ(d.hintText, QColor("#78909C"));
}

TEST(AppTheme, TextScaleFollowsBrightness) {
  const TextTheme l = AppTheme::buildTextTheme(Brightness::light);
  const TextTheme d = AppTheme::buildTextTheme(Brightness::dark);
  EXPECT_EQ(l.displayMedium.size, 32);
  EXPECT_EQ(l.displayMedium.weight, 700);
  EXPECT_DOUBLE_EQ(l.displayMedium.letterSpacing, -0.5);
  EXPECT_DOUBLE_EQ(l.bodyMedium.lineHeight, 1.7);
  EXPECT_EQ(l.labelSmall.size, 12);
  EXPECT_EQ(l.titleSmall.color, QColor("#4A5568"));
  EXPECT_EQ(l.titleMedium.color, QColor("#1B2438"));
  EXPECT_EQ(d.titleMedium.color, QColor("#F8FAFF"));
  EXPECT_EQ(d.bodyMedium.color, QColor("#B0BEC5"));
  const QFont f = l.labelSmall.font();
  // pixelSize() gives -1 for a font sized in points, so this also proves that the size is set in
  // pixels and does not vary with the screen's resolution.
  EXPECT_EQ(f.pixelSize(), 12);
  EXPECT_EQ(f.weight(), 500);
  EXPECT_NEAR(f.letterSpacing(), 0.5, 0.01);  // QFont keeps 1/64-pixel steps
}

TEST(AppTheme, ComponentStyles) {
  const AppTheme& l = AppTheme::light();
  const AppTheme& d = AppTheme::dark();
  EXPECT_EQ(l.filledButton.background, QColor("#7C3AED"));
  EXPECT_EQ(l.filledButton.minHeight, 52);
  EXPECT_EQ(l.outlinedButton.foreground, QColor("#7C3AED"));
  // The dark theme needs the lighter violet for its text: on the dark page colour #0A0E1A, #7C3AED
  // reaches only about 3.4:1, while #A78BFA reaches about 7.1:1.
  EXPECT_EQ(d.outlinedButton.foreground, QColor("#A78BFA"));
  EXPECT_EQ(d.outlinedButton.border, QColor("#2D3748"));
  EXPECT_EQ(l.card.radius, 16);
  EXPECT_EQ(l.input.focusBorder, QColor("#7C3AED"));
  EXPECT_EQ(d.divider.color, QColor("#2D3748"));
}

// WCAG 2 contrast of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    // Turns a stored sRGB channel into linear light, which the weighted sum below needs. Dark
    // values use the straight segment and the rest the power curve: 0.5 becomes about 0.214, not
    // 0.5.
    auto channel = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // The lighter colour goes on top, so the order of the arguments does not matter and the result
  // is at least 1. White on black gives 1.05 / 0.05 = 21. The added 0.05 also keeps the divisor
  // above zero for black.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A translucent colour painted over an opaque one.
QColor over(const QColor& top, const QColor& below) {
  // An alpha of 0.12 takes 12% of each channel from the top colour and 88% from the one below. The
  // result is opaque, which matters because the contrast function ignores alpha and would rate a
  // tint as if it were the full colour.
  const double a = top.alphaF();
  return QColor::fromRgbF(float(top.redF() * a + below.redF() * (1 - a)),
                          float(top.greenF() * a + below.greenF() * (1 - a)),
                          float(top.blueF() * a + below.blueF() * (1 - a)));
}

// Every text colour on every background the screens put it on, in both themes, reaches 4.5:1,
// the level for body text. Marks that are not text (rings, icons, the input's leading icon and the
// dialogs' close crosses, the brand icon) keep the fixed colours and are only listed.
TEST(AppTheme, TextContrast) {
  struct Pair {
    const char* name;
    QColor text, background;
  };
  for (const AppTheme* theme : {&AppTheme::light(), &AppTheme::dark()}) {
    const AppTheme& t = *theme;
    const char* themeName = t.isDark() ? "dark" : "light";
    const QColor page = t.pageBackground;
    const QColor surface = t.card.background;
    // Built anew for each theme, since both halves of a pair come from it. A new combination of
    // text and background on a screen needs its own entry here to be measured.
    const Pair text[] = {
        {"main text on page", t.mainText, page},
        {"main text on surface", t.mainText, surface},
        {"muted text on page", t.mutedText, page},
        {"muted text on surface", t.mutedText, surface},
        {"placeholder on input field", t.input.placeholder, t.input.fill},
        {"filled button text", t.filledButton.foreground, t.filledButton.background},
        {"outlined button text on page", t.outlinedButton.foreground, page},
        {"error text in its box", t.errorBoxText, over(t.errorFill, page)},
        {"error text on surface", t.errorText, surface},
        {"import success on surface", t.successText, surface},
        {"brand line on page", t.accentText, page},
        {"status connected on page", t.connectedText, page},
        {"status connecting on page", t.busyText, page},
        {"grey labels and items on surface", t.greyText, surface},
        {"inactive language on page", t.greyText, page},
        {"active language on its tint", t.accentText,
         over(withOpacity(fixed_colors::kAccent, 0.12), page)},
    };
    for (const Pair& p : text) {
      // EXPECT lets the loop go on after a failure, so one run names every pair below the limit in
      // both themes.
      EXPECT_GE(contrast(p.text, p.background), 4.5) << themeName << ": " << p.name;
    }
    const Pair notText[] = {
        {"connection ring and icon, connected", fixed_colors::kGreen, page},
        {"connection ring, connecting", fixed_colors::kOrange, page},
        {"input field icon", t.input.hint, t.input.fill},
        {"close cross of a dialog", t.hintText, surface},
        {"brand icon", fixed_colors::kAccent, page},
    };
    for (const Pair& p : notText) {
      // Printed without a check, so a ratio below 4.5 in this list does not fail the test.
      std::printf("%-6s %-40s %.2f (not text)\n", themeName, p.name,
                  contrast(p.text, p.background));
    }
  }
}

}  // namespace
}  // namespace tessaril::app
