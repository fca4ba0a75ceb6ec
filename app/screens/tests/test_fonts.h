#pragma once

// The test fonts, added so that text measures and renders the same in every build.

#include <QDir>
#include <QFontDatabase>
#include <QString>

namespace tessaril::app::testing {

// The fonts in the folder TESSARIL_TEST_FONTS names, added to the application. A system without
// the fonts the Linux build lays text out with (a fresh Wine prefix has none at all) is given
// them, so text measures and renders the same in every build. False when one does not load.
inline bool addTestFonts() {
  const QString dir = qEnvironmentVariable("TESSARIL_TEST_FONTS");
  if (dir.isEmpty()) return true;
  const auto fonts = QDir(dir).entryInfoList({"*.ttf", "*.ttc"}, QDir::Files);
  if (fonts.isEmpty()) return false;
  for (const QFileInfo& font : fonts) {
    if (QFontDatabase::addApplicationFont(font.filePath()) < 0) return false;
  }
  return true;
}

}  // namespace tessaril::app::testing
