// The program tessaril_vpn: one window over one scope of state holders and services.

#include <QApplication>

#include "common/platform/system_paths.h"
#include "providers/providers.h"
#include "window.h"

int main(int argc, char** argv) {
  using namespace tessaril::app;
  // Before Qt loads its plugins and the libraries they need.
  tessaril::platform::restrictLibrarySearch(true);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tessaril VPN"));
  QApplication::setWindowIcon(appIcon());
  ProviderScope scope;
  TessarilApp window(scope);
  applyWindowOptions(window);
  window.show();
  window.raise();
  window.activateWindow();
  return app.exec();
}
