// One QApplication for every widget test of the app's screens.
#include <gtest/gtest.h>

#include <QApplication>

#include "test_fonts.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Test discovery runs the binary without the tests' environment; never reach for a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (!tessaril::app::testing::addTestFonts()) {
    fprintf(stderr, "the fonts in TESSARIL_TEST_FONTS do not load\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
