// tessaril-first-run-walk: a user's first run of the real app, driven by clicks: the setup gate
// installs the service, a profile is imported from a subscription API of the caller's, the tunnel
// goes up, its status and time are shown, and it goes down again. Prints each step ("walk: <n>.
// <step> ok|FAIL <detail>"), saves a picture of the window after each, exits 0 when all passed.
//
//   tessaril-first-run-walk <e-mail> <password> <API base URL> <API certificate file>
//                           <picture folder> <app data folder>
#include <QApplication>
#include <QDir>
#include <QSslCertificate>
#include <QTest>
#include <cstdio>

#include "app_driver.h"
#include "screens/home_screen.h"
#include "screens/tests/test_fonts.h"
#include "window.h"

using namespace std::chrono_literals;
using tessaril::app::VpnStatus;
using tessaril::e2e::AppDriver;
using tessaril::e2e::englishText;
using tessaril::e2e::waitUntil;

namespace {

int walk(AppDriver& app, const QStringList& args) {
  const QString& email = args[1];
  const QString& password = args[2];
  const QDir pictures(args[5]);
  int step = 0;
  auto report = [&](const char* what, bool passed, const QString& detail) {
    ++step;
    app.screenshot(pictures.filePath(QStringLiteral("%1-%2.png").arg(step).arg(what)));
    std::printf("walk: %d. %-10s %s %s\n", step, what, passed ? "ok" : "FAIL", qPrintable(detail));
    std::fflush(stdout);
    return passed;
  };

  auto* gate = app.window().gate();
  const bool offered = waitUntil([&] { return gate->currentPage() == gate->setupPage(); }, 60s);
  if (!report("gate", offered, QStringLiteral("the setup page offers the installation"))) return 1;
  QTest::mouseClick(gate->installButton(), Qt::LeftButton);
  if (!report("install", app.waitForHome(120s),
              gate->error().value_or(QStringLiteral("service installed, home screen shown")))) {
    return 1;
  }

  tessaril::app::ImportOptions api;
  api.baseUrl = args[3];
  api.caCertificates = QSslCertificate::fromPath(args[4]);
  api.onlyGivenCertificates = true;
  app.home()->setImportOptions(api);
  const QString outcome = app.importProfile(
      email, password, [&](const QString& shown) { report("import", shown == englishText("importSuccess"), shown); });
  if (outcome != englishText("importSuccess")) return 1;

  const bool connected = app.clickConnection(VpnStatus::connected, 90s);
  if (!report("connect", connected, app.statusText() + QStringLiteral(" ") + app.errorText())) {
    return 1;
  }
  const bool counting = waitUntil([&] { return app.timeText() >= QStringLiteral("00:00:02"); });
  if (!report("duration", counting && app.statusText() == englishText("connected"),
              app.statusText() + QStringLiteral(", ") + app.timeText())) {
    return 1;
  }
  const bool disconnected = app.clickConnection(VpnStatus::disconnected, 60s);
  return report("disconnect",
                disconnected && app.errorText().isEmpty() && app.timeText() == "00:00:00",
                app.statusText() + QStringLiteral(", ") + app.timeText() + QStringLiteral(" ") +
                    app.errorText())
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() != 7) {
    std::fprintf(stderr,
                 "usage: tessaril-first-run-walk <e-mail> <password> <API base URL> "
                 "<API certificate file> <picture folder> <app data folder>\n");
    return 2;
  }
  if (!tessaril::app::testing::addTestFonts()) {
    std::fprintf(stderr, "the fonts in TESSARIL_TEST_FONTS do not load\n");
    return 2;
  }
  AppDriver app(args[6]);
  const int result = walk(app, args);
  // Under Wine a shown window keeps the process from ending; it goes before the application.
  app.window().hide();
  return result;
}
