// The desktop app against an empty Qt Widgets window as the floor, each in a fresh process:
// cold start to the first painted frame, idle resident memory, and CPU while connected and idle
// (pulse animation and the one-second tick running). Prints figures and ratios to the floor.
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
// CPU used while idle.
int child(const QString& mode, int argc, char** argv) {
  QApplication app(argc, argv);
  FirstFrame frame;
  const int idleMs = 5000;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<ProviderScope> scope;
  QTemporaryDir dir;
  testing::RefusingRunner tools;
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
  if (mode == "connected") {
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

Figures measure(const QString& self, const QString& mode) {
  QProcess p;
  QElapsedTimer t;
  t.start();
  p.start(self, {"--child", mode});
  Figures f;
  QByteArray out;
  while (p.state() != QProcess::NotRunning || p.bytesAvailable() > 0) {
    p.waitForReadyRead(100);
    out += p.readAllStandardOutput();
    if (f.firstFrameMs == 0 && out.contains("frame\n"))
      f.firstFrameMs = double(t.nsecsElapsed()) / 1e6;
    if (p.state() == QProcess::NotRunning && p.bytesAvailable() == 0) break;
  }
  for (const QByteArray& line : out.split('\n')) {
    if (line.startsWith("rss ")) f.rssMb = line.mid(4).toDouble();
    if (line.startsWith("cpu ")) f.cpuPercent = line.mid(4).toDouble();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc >= 3 && QByteArray(argv[1]) == "--child")
    return child(QString::fromLatin1(argv[2]), argc, argv);
  QCoreApplication core(argc, argv);
  const QString self = QCoreApplication::applicationFilePath();
  const int runs = 3;
  Figures floor, app, conn;
  for (int i = 0; i < runs; ++i) {
    const Figures a = measure(self, "floor"), b = measure(self, "app"),
                  c = measure(self, "connected");
    floor.firstFrameMs += a.firstFrameMs / runs;
    floor.rssMb += a.rssMb / runs;
    floor.cpuPercent += a.cpuPercent / runs;
    app.firstFrameMs += b.firstFrameMs / runs;
    app.rssMb += b.rssMb / runs;
    app.cpuPercent += b.cpuPercent / runs;
    conn.cpuPercent += c.cpuPercent / runs;
    conn.rssMb += c.rssMb / runs;
  }
  std::printf("platform %s, mean of %d runs each\n", qgetenv("QT_QPA_PLATFORM").constData(), runs);
  std::printf("first frame  floor %6.1f ms  app %6.1f ms  ratio %.2f\n", floor.firstFrameMs,
              app.firstFrameMs, app.firstFrameMs / floor.firstFrameMs);
  std::printf("idle RSS     floor %6.1f MB  app %6.1f MB  ratio %.2f (connected %.1f MB)\n",
              floor.rssMb, app.rssMb, app.rssMb / floor.rssMb, conn.rssMb);
  std::printf("idle CPU     floor %6.2f %%   app %6.2f %%   connected %.2f %% of one core\n",
              floor.cpuPercent, app.cpuPercent, conn.cpuPercent);
  return 0;
}
