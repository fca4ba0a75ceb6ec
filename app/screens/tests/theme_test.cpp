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
  EXPECT_EQ(d.outlinedButton.foreground, QColor("#A78BFA"));
  EXPECT_EQ(d.outlinedButton.border, QColor("#2D3748"));
  EXPECT_EQ(l.card.radius, 16);
  EXPECT_EQ(l.input.focusBorder, QColor("#7C3AED"));
  EXPECT_EQ(d.divider.color, QColor("#2D3748"));
}

// WCAG 2 contrast of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
           0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A translucent colour painted over an opaque one.
QColor over(const QColor& top, const QColor& below) {
  const double a = top.alphaF();
  return QColor::fromRgbF(float(top.redF() * a + below.redF() * (1 - a)),
                          float(top.greenF() * a + below.greenF() * (1 - a)),
                          float(top.blueF() * a + below.blueF() * (1 - a)));
}

// Every text colour on every background the screens put it on, in both themes. Colours that the
// screens' definitions fix cannot be mended here: those falling short are listed in the output.
// The rest are this theme's own choices and must reach 4.5:1, the level for body text.
TEST(AppTheme, TextContrast) {
  struct Pair {
    const char* name;
    QColor text, background;
    bool fixed;  // both colours are given by the screens' definitions
  };
  int shortfalls = 0;
  for (const AppTheme* theme : {&AppTheme::light(), &AppTheme::dark()}) {
    const AppTheme& t = *theme;
    const QColor page = t.pageBackground;
    const QColor surface = t.card.background;
    const Pair pairs[] = {
        {"main text on page", t.mainText, page, true},
        {"main text on surface", t.mainText, surface, true},
        {"muted text on page", t.mutedText, page, true},
        {"muted text on surface", t.mutedText, surface, true},
        {"hint text on input field", t.input.hint, t.input.fill, true},
        {"filled button text", t.filledButton.foreground, t.filledButton.background, true},
        {"outlined button text on page", t.outlinedButton.foreground, page, true},
        {"error text in its box", t.errorText, over(t.errorFill, page), !t.isDark()},
        {"error text on surface", t.errorText, surface, !t.isDark()},
        {"import success on surface", fixed_colors::kImportSuccessGreen, surface, true},
        {"brand line on page", fixed_colors::kAccent, page, true},
        {"status connected on page", fixed_colors::kGreen, page, true},
        {"status connecting on page", fixed_colors::kOrange, page, true},
        {"grey labels and items on surface", fixed_colors::kGrey, surface, true},
        {"inactive language on page", fixed_colors::kGrey, page, true},
        {"active language on its tint", fixed_colors::kAccent,
         over(withOpacity(fixed_colors::kAccent, 0.12), page), true},
    };
    for (const Pair& p : pairs) {
      const double ratio = contrast(p.text, p.background);
      const char* themeName = t.isDark() ? "dark" : "light";
      if (!p.fixed) {
        EXPECT_GE(ratio, 4.5) << themeName << ": " << p.name;
      } else if (ratio < 4.5) {
        if (shortfalls++ == 0) {
          std::printf("Fixed text colours below 4.5:1\n%-6s %-30s %-8s %-10s %s\n", "theme",
                      "pair", "text", "background", "ratio");
        }
        std::printf("%-6s %-30s %-8s %-10s %.2f\n", themeName, p.name,
                    qPrintable(p.text.name().toUpper()),
                    qPrintable(p.background.name().toUpper()), ratio);
      }
    }
  }
}

}  // namespace
}  // namespace tessaril::app
