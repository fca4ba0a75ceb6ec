// The whole app — window, gate, home screen and core — against the real service program in the
// simulated Windows world, on the product's control port.
#include "world.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <algorithm>

#include "screens/home_screen.h"
#include "ui_fixture.h"
#include "window.h"

namespace tessaril::app {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// Starts the service inside the simulated world and fills `options` with paths in a temporary
// directory. Each test builds its own ProviderScope, because the scope needs `options` after SetUp
// has completed them.
class AppWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set in this process's own environment, so programs launched from here on inherit the values.
    for (const auto& [name, value] : world.environment()) {
      qputenv(name.c_str(), QByteArray::fromStdString(value));
    }
    world.addRule("sc", {"query", "Tessaril"}, 0,
                  "SERVICE_NAME: Tessaril\r\n  STATE : 4  RUNNING\r\n");
    ASSERT_EQ(world.startService(), "");
    ASSERT_TRUE(dir.isValid());
    // QFile creates no directories, so `bin` has to exist before the empty program file is created
    // in it.
    QDir(dir.path()).mkpath("bin");
    QFile(dir.filePath("bin/tessaril-svc.exe")).open(QIODevice::WriteOnly);
    options.storage.settingsFile = dir.filePath("settings.ini");
    options.storage.keyFile = dir.filePath("key");
    options.installer.appDirectory = dir.path();
    options.installer.pollInterval = 10ms;
  }
  void TearDown() override { qputenv("PATH", path); }

  bool quorlinkRuns() {
    const auto images = world.runningImages();
    return std::find(images.begin(), images.end(), "quorlink.exe") != images.end();
  }

  // Declared before `world` and read at construction, so it holds PATH as it was before SetUp
  // changes the environment.
  const QByteArray path = qgetenv("PATH");
  tessaril::sim::SimWorld world;
  QTemporaryDir dir;
  ProviderOptions options;
};

TEST_F(AppWorldTest, FromStartToTunnelAndBackThenCloseLeavesTheTunnelUp) {
  ProviderScope scope(options);
  bool saved = false;
  // The profile is stored before the window exists, so the first click has one to connect with.
  scope.profileProvider()
      .save(SsProfile("127.0.0.1", 8388, "pw", "AES-256-GCM", "u@example.com"))
      .then([&saved](const Expected<void>& r) { saved = r.has_value(); });
  ASSERT_TRUE(waitUntil([&] { return saved; }));

  // Built after `scope`, and so destroyed before it.
  TessarilApp app(scope);
  applyWindowOptions(app);
  app.show();
  // homeScreen() stays null until the gate has made the screen, so the event loop must run first.
  ASSERT_TRUE(waitUntil([&] { return app.gate()->homeScreen() != nullptr; }, 10000));
  HomeScreen* home = app.gate()->homeScreen();
  // The status texts compared below are English.
  scope.localeProvider().setLocale("en");

  QTest::mouseClick(home->connectionButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return home->statusLabel()->text() == "Connected"; }, 30000))
      << home->errorLabel()->text().toStdString();
  EXPECT_TRUE(home->statsCard()->isVisibleTo(home));
  EXPECT_EQ(world.routes().size(), 5u);

  QTest::mouseClick(home->connectionButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return home->statusLabel()->text() == "Disconnected"; }, 30000));
  EXPECT_FALSE(home->errorBox()->isVisibleTo(home));
  // Five routes while up and none afterwards: one left behind fails here.
  EXPECT_TRUE(world.routes().empty());

  QTest::mouseClick(home->connectionButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return home->statusLabel()->text() == "Connected"; }, 30000));
  // Counted just before closing; the 300 ms of event loop below give a late tear-down time to show
  // up in the count.
  const auto callsBefore = world.callCount();
  QTest::mouseClick(home->titleBar()->closeButton(), Qt::LeftButton);
  EXPECT_FALSE(app.isVisible());
  QTest::qWait(300);
  EXPECT_EQ(world.callCount(), callsBefore);  // no tear-down was asked for
  EXPECT_TRUE(quorlinkRuns());
  EXPECT_EQ(world.routes().size(), 5u);
}

}  // namespace
}  // namespace tessaril::app
