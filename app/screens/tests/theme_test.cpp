#include <gtest/gtest.h>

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
  EXPECT_EQ(l.colors.onError, QColor(Qt::white));
  EXPECT_EQ(d.colors.onError, QColor(Qt::black));
  EXPECT_EQ(l.colors.surface, QColor("#FFFFFF"));
  EXPECT_EQ(d.colors.surface, QColor("#1E2740"));
  EXPECT_EQ(l.colors.outline, QColor("#E8ECF2"));
  EXPECT_EQ(d.colors.outline, QColor("#2D3748"));
  EXPECT_EQ(d.colors.background, QColor("#121212"));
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
  EXPECT_EQ(l.displayLarge.size, 48);
  EXPECT_EQ(l.displayLarge.weight, 700);
  EXPECT_DOUBLE_EQ(l.displayLarge.letterSpacing, -1.0);
  EXPECT_DOUBLE_EQ(l.bodyMedium.lineHeight, 1.7);
  EXPECT_EQ(l.labelSmall.size, 12);
  EXPECT_EQ(l.titleSmall.color, QColor("#4A5568"));
  EXPECT_EQ(l.titleMedium.color, QColor("#1B2438"));
  EXPECT_EQ(d.titleMedium.color, QColor("#F8FAFF"));
  EXPECT_EQ(d.bodySmall.color, QColor("#B0BEC5"));
  const QFont f = l.labelLarge.font();
  EXPECT_EQ(f.pixelSize(), 15);
  EXPECT_EQ(f.weight(), 600);
  EXPECT_NEAR(f.letterSpacing(), 0.3, 0.01);  // QFont keeps 1/64-pixel steps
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
  EXPECT_EQ(l.snackBar.background, QColor("#0F0A1E"));
  EXPECT_EQ(d.snackBar.background, QColor("#1E2740"));
  EXPECT_EQ(d.snackBar.foreground, QColor("#F8FAFF"));
  EXPECT_EQ(l.appBar.title.size, 18);
  EXPECT_EQ(d.divider.color, QColor("#2D3748"));
}

}  // namespace
}  // namespace tessaril::app
