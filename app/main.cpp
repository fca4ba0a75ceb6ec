// The program tessaril_vpn: one window over one scope of state holders and services, one running
// program per user session.

#include <QApplication>

#include "common/platform/system_paths.h"
#include "platform/qt/single_instance.h"
#include "providers/providers.h"
#include "window.h"

int main(int argc, char** argv) {
  using namespace tessaril::app;
  // Before Qt loads its plugins and the libraries they need.
  tessaril::platform::restrictLibrarySearch(true);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tessaril VPN"));
  // A later launch brings the running app's window forward and ends.
  platform::SingleInstance instance;
  if (instance.handOverOrListen()) return 0;
  QApplication::setWindowIcon(appIcon());
  ProviderScope scope;
  TessarilApp window(scope);
  applyWindowOptions(window);
  QObject::connect(&instance, &platform::SingleInstance::activationRequested, &window,
                   &TessarilApp::bringToFront);
  // Started at sign-in: in the notification area, or minimised where there is none.
  showAtStart(window, QApplication::arguments().contains(QStringLiteral("--minimized")));
  return app.exec();
}
