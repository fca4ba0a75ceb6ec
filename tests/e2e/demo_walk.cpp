// tessaril-demo-walk: the demo's headless walk through the main job, in the real app (its window,
// screens and state holders, driven by clicks): import, connect, fetch a page through the tunnel,
// disconnect. Prints each step and saves a picture of the window after each.
//
//   tessaril-demo-walk <e-mail> <password> <target port> <picture folder> <app data folder>
#include <QApplication>
#include <QDir>
#include <QThread>
#include <cstdio>
#include <string>

#include "app_driver.h"
#include "core/l10n.h"
#include "screens/home_screen.h"
#include "shadowsocks_world.h"

using tessaril::app::VpnStatus;
using tessaril::e2e::AppDriver;

// Exits with 2 on a wrong argument count, 1 when a step failed and 0 when all passed. A failed
// start, import or connect ends the walk at once, because later steps build on it. Other failures
// are only remembered in ok, so the walk still reaches the disconnect.
int main(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: tessaril-demo-walk <e-mail> <password> <target port> <picture folder> "
                 "<app data folder>\n");
    return 2;
  }
  const QString email = QString::fromUtf8(argv[1]);
  const QString password = QString::fromUtf8(argv[2]);
  const int targetPort = std::atoi(argv[3]);
  const QDir pictures(QString::fromUtf8(argv[4]));
  // Declared after qtApp, so its widgets are destroyed while the application object still exists.
  AppDriver app(QString::fromUtf8(argv[5]));

  int step = 0;
  bool ok = true;
  auto report = [&](const char* what, bool passed, const QString& detail) {
    // Counted before use, so the first report is step 1 and saves 1-start.png.
    ++step;
    const QString picture = pictures.filePath(QStringLiteral("%1-%2.png").arg(step).arg(what));
    app.screenshot(picture);
    std::printf("demo: %d. %-12s %s  %s\n   picture: %s\n", step, what, passed ? "ok  " : "FAIL",
                qPrintable(detail), qPrintable(picture));
    std::fflush(stdout);
    ok = ok && passed;
    return passed;
  };

  if (!report("start", app.waitForHome(), QStringLiteral("setup gate passed, home screen shown"))) {
    return 1;
  }
  const QString success = tessaril::app::t(QStringLiteral("importSuccess"), QStringLiteral("en"));
  // Reported from the callback, so the picture still has the dialog in it. When the dialog never
  // opens, the callback does not run and the returned text differs from success, which ends the
  // walk without a report line.
  const QString outcome = app.importProfile(
      email, password, [&](const QString& shown) { report("import", shown == success, shown); });
  if (outcome != success) return 1;
  report(
      "imported", app.home()->connectionButton()->isClickable(),
      QStringLiteral("the home screen shows the profile: ") + app.home()->serverRows().join(' '));
  const bool connected = app.clickConnection(VpnStatus::connected);
  if (!report("connect", connected,
              (app.errorText().isEmpty()
                   ? app.statusText()
                   : app.statusText() + QStringLiteral(": ") + app.errorText()))) {
    return 1;
  }
  // Zero-padded times compare as text in time order: 00:00:01 is still below, 00:00:02 ends the
  // wait. The result is ignored, so a clock that stands still costs the default ten seconds but
  // does not fail the walk.
  tessaril::e2e::waitUntil([&] { return app.timeText() >= QStringLiteral("00:00:02"); });
  const std::string page = tessaril::sim::ShadowsocksWorld::fetchThroughSocks(10809, targetPort);
  report("traffic", page == tessaril::sim::ShadowsocksWorld::kTargetPage,
         QStringLiteral("GET http://127.0.0.1:%1/ through socks5://127.0.0.1:10809 -> %2 (%3)")
             .arg(targetPort)
             .arg(QString::fromStdString(page).trimmed())
             .arg(app.timeText()));
  const bool disconnected = app.clickConnection(VpnStatus::disconnected);
  report("disconnect", disconnected, app.statusText());
  return ok ? 0 : 1;
}
