// The desktop app against an empty Qt Widgets window as the floor, each in a fresh process:
// cold start to the first painted frame, idle resident memory, and CPU while connected and idle
// (pulse animation and the one-second tick running), shown and hidden. Prints figures, ratios to
// the floor and the goals: first frame and idle memory at most 1.3 times the floor, connected and
// idle under 1 % of a core.
#include <sys/resource.h>

#include <QApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "platform/qt/process_runner.h"
#include "providers/providers.h"
#include "screens/tests/isolated_scope.h"
#include "window.h"

using namespace tessaril::app;
using namespace std::chrono_literals;

namespace {

double residentMb() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
  }
  return 0;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reports the first paint of a window to the parent on stdout.
class FirstFrame : public QObject {
 public:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::UpdateRequest || e->type() == QEvent::Paint) {
      if (!_seen) {
        _seen = true;
        QTimer::singleShot(0, [] {
          std::printf("frame\n");
          std::fflush(stdout);
        });
      }
    }
    return QObject::eventFilter(o, e);
  }

 private:
  bool _seen = false;
};

QCoro::Task<Expected<bool>> yes() {
  co_return true;
}
QCoro::Task<bool> connected() {
  co_return true;
}

// Child: shows the window, reports the first frame, then idles `idleMs` and reports memory and
// CPU used while idle. Modes: "floor" (an empty window), "app", "connected" and "hidden"
// (connected, the window hidden once the state has arrived).
int child(const QString& mode, int idleMs, int argc, char** argv) {
  QApplication app(argc, argv);
  FirstFrame frame;
  QTemporaryDir dir;
  testing::RefusingRunner tools;
  // The window goes before the providers it uses, as in the app's own main.
  std::unique_ptr<ProviderScope> scope;
  std::unique_ptr<QWidget> window;
  if (mode == "floor") {
    window = std::make_unique<QWidget>();
    window->resize(420, 680);
  } else {
    scope = std::make_unique<ProviderScope>(testing::isolatedOptions(dir, tools));
    GateBackend backend;
    backend.ensureReady = [] { return yes(); };
    backend.connect = [] { return connected(); };
    auto* shell = new TessarilApp(*scope, backend);
    applyWindowOptions(*shell);
    window.reset(shell);
  }
  window->installEventFilter(&frame);
  window->show();

  // While "connected": the state holder gets a new state once a second, as the controller's tick.
  QTimer tick;
  if (mode == "connected" || mode == "hidden") {
    auto started = std::chrono::steady_clock::now();
    QObject::connect(&tick, &QTimer::timeout, [&] {
      emit scope->vpnServiceProvider().stateChanged(std::make_shared<const VpnConnectionState>(
          VpnStatus::connected, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - started)));
    });
    QTimer::singleShot(500, [&] {
      scope->profileProvider().save(SsProfile("203.0.113.7", 8388, "pw", "AES-256-CFB", "a@b.c"));
      emit tick.timeout({});
      tick.start(qEnvironmentVariableIntValue("TICK_MS") > 0
                     ? qEnvironmentVariableIntValue("TICK_MS")
                     : 1000);
      if (mode == "hidden") window->hide();
    });
  }
  double cpuStart = 0;
  QTimer::singleShot(1000, [&] { cpuStart = cpuSeconds(); });
  QTimer::singleShot(1000 + idleMs, [&] {
    std::printf("rss %.1f\ncpu %.3f\n", residentMb(),
                (cpuSeconds() - cpuStart) / (idleMs / 1000.0) * 100);
    std::fflush(stdout);
    QApplication::quit();
  });
  return app.exec();
}

struct Figures {
  double firstFrameMs = 0, rssMb = 0, cpuPercent = 0;
};

Figures measure(const QString& self, const QString& mode, int idleMs) {
  QProcess p;
  QElapsedTimer t;
  t.start();
  p.start(self, {"--child", mode, QString::number(idleMs)});
  Figures f;
  QByteArray out;
  while (p.state() != QProcess::NotRunning || p.bytesAvailable() > 0) {
    p.waitForReadyRead(100);
    out += p.readAllStandardOutput();
    if (f.firstFrameMs == 0 && out.contains("frame\n"))
      f.firstFrameMs = double(t.nsecsElapsed()) / 1e6;
    if (p.state() == QProcess::NotRunning && p.bytesAvailable() == 0) break;
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0 || !out.contains("cpu ")) {
    std::fprintf(stderr, "app_ui_bench: the %s child failed (exit code %d)\n", qPrintable(mode),
                 p.exitCode());
    std::exit(1);
  }
  for (const QByteArray& line : out.split('\n')) {
    if (line.startsWith("rss ")) f.rssMb = line.mid(4).toDouble();
    if (line.startsWith("cpu ")) f.cpuPercent = line.mid(4).toDouble();
  }
  return f;
}

// The median of each figure over the runs.
Figures medians(const std::vector<Figures>& runs) {
  std::vector<double> frame, rss, cpu;
  for (const Figures& f : runs) {
    frame.push_back(f.firstFrameMs);
    rss.push_back(f.rssMb);
    cpu.push_back(f.cpuPercent);
  }
  return {tessaril::bench::median(frame), tessaril::bench::median(rss),
          tessaril::bench::median(cpu)};
}

}  // namespace

int main(int argc, char** argv) {
  using tessaril::bench::verdict;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc >= 4 && QByteArray(argv[1]) == "--child")
    return child(QString::fromLatin1(argv[2]), std::atoi(argv[3]), argc, argv);
  const bool quick = tessaril::bench::quickMode(argc, argv);
  QCoreApplication core(argc, argv);
  const QString self = QCoreApplication::applicationFilePath();
  const int runs = quick ? 1 : 5;
  const int idleMs = quick ? 500 : 5000;
  std::vector<Figures> floorRuns, appRuns, connectedRuns, hiddenRuns;
  // Interleaved, so a busy moment of the machine falls on all alike.
  for (int i = 0; i < runs; ++i) {
    floorRuns.push_back(measure(self, "floor", idleMs));
    appRuns.push_back(measure(self, "app", idleMs));
    connectedRuns.push_back(measure(self, "connected", idleMs));
    hiddenRuns.push_back(measure(self, "hidden", idleMs));
  }
  const Figures floor = medians(floorRuns), app = medians(appRuns), conn = medians(connectedRuns),
                hidden = medians(hiddenRuns);
  const double frameRatio = app.firstFrameMs / floor.firstFrameMs,
               rssRatio = app.rssMb / floor.rssMb;
  std::printf("platform %s, median of %d runs each, %.1f s idle\n",
              qgetenv("QT_QPA_PLATFORM").constData(), runs, idleMs / 1000.0);
  std::printf("first frame  floor %6.1f ms  app %6.1f ms  ratio %.2f  goal <= 1.30: %s\n",
              floor.firstFrameMs, app.firstFrameMs, frameRatio, verdict(frameRatio <= 1.3));
  std::printf(
      "idle RSS     floor %6.1f MB  app %6.1f MB  ratio %.2f  goal <= 1.30: %s (connected %.1f "
      "MB)\n",
      floor.rssMb, app.rssMb, rssRatio, verdict(rssRatio <= 1.3), conn.rssMb);
  std::printf("idle CPU     floor %6.2f %%   app %6.2f %%   of one core\n", floor.cpuPercent,
              app.cpuPercent);
  std::printf("connected    shown %6.2f %%   hidden %5.2f %% of one core  goal < 1 %% shown: %s\n",
              conn.cpuPercent, hidden.cpuPercent, verdict(conn.cpuPercent < 1.0));
  return 0;
}
