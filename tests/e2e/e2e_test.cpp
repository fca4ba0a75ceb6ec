// The whole system on this machine: the real app (window, screens, state holders) driven by
// clicks, the real service program, a real Shadowsocks client and server carrying the traffic,
// and the subscription API over HTTPS.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "app_driver.h"
#include "platform/qt/paths.h"
#include "providers/providers.h"
#include "screens/home_screen.h"
#include "services/service_installer.h"
#include "services/service_ipc.h"
#include "shadowsocks_world.h"
#include "world_state.h"

using namespace std::chrono_literals;
using tessaril::app::VpnStatus;
using tessaril::e2e::AppDriver;
using tessaril::e2e::englishText;
using tessaril::e2e::waitUntil;
using tessaril::sim::ShadowsocksWorld;

namespace {

class EndToEnd : public ::testing::Test {
 protected:
  explicit EndToEnd(std::string password = {}) : _world(options(std::move(password))) {}

  static ShadowsocksWorld::Options options(std::string password) {
    ShadowsocksWorld::Options o;
    o.password = std::move(password);
    return o;
  }

  void SetUp() override {
    ASSERT_EQ(_world.error(), "");
    // The app runs the world's sc and powershell from its search path.
    for (const auto& [name, value] : _world.sim().environment()) {
      qputenv(name.c_str(), QByteArray::fromStdString(value));
    }
    ASSERT_EQ(_world.sim().startService(), "");
    ASSERT_TRUE(_data.isValid());
    _app = std::make_unique<AppDriver>(_data.path());
    ASSERT_TRUE(_app->waitForHome()) << "the setup gate did not let the home screen through";
  }

  void TearDown() override {
    _app.reset();
    qputenv("PATH", _path);
  }

  ShadowsocksWorld& world() { return _world; }
  tessaril::sim::SimWorld& sim() { return _world.sim(); }
  AppDriver& app() { return *_app; }

  void importDemo() {
    ASSERT_EQ(app().importProfile(QString::fromStdString(ShadowsocksWorld::kDemoEmail),
                                  QString::fromStdString(_world.password())),
              englishText("importSuccess"));
  }
  void connect() {
    ASSERT_TRUE(app().clickConnection(VpnStatus::connected))
        << "status " << app().statusText().toStdString() << ", error "
        << app().errorText().toStdString() << "\n"
        << sim().serviceLog();
    EXPECT_EQ(app().statusText(), englishText("connected"));
  }
  std::string fetch() { return ShadowsocksWorld::fetchThroughSocks(10809, _world.targetPort()); }
  void disconnectAndCheckNothingIsLeft() {
    ASSERT_TRUE(app().clickConnection(VpnStatus::disconnected));
    EXPECT_EQ(app().statusText(), englishText("disconnected"));
    EXPECT_EQ(app().errorText(), "");
    EXPECT_EQ(app().timeText(), "00:00:00");
    EXPECT_TRUE(sim().routes().empty());
    EXPECT_TRUE(sim().runningImages().empty());
    EXPECT_TRUE(fetch().starts_with("error: ")) << "the SOCKS port still carries traffic";
  }

 private:
  const QByteArray _path = qgetenv("PATH");
  ShadowsocksWorld _world;
  QTemporaryDir _data;
  std::unique_ptr<AppDriver> _app;
};

TEST_F(EndToEnd, ImportConnectCarryTrafficDisconnect) {
  importDemo();
  // The matching connection of several, as the home screen shows it.
  const QStringList rows = app().home()->serverRows();
  EXPECT_TRUE(rows.contains("Port=" + QString::number(world().shadowsocksPort())))
      << rows.join(' ').toStdString();
  EXPECT_TRUE(rows.contains("Encryption=aes-256-gcm")) << rows.join(' ').toStdString();
  EXPECT_TRUE(app().home()->connectionButton()->isClickable());

  const std::size_t before = sim().callCount();
  connect();
  EXPECT_TRUE(waitUntil([&] { return app().timeText() != "00:00:00"; }, 3s))
      << "the connection time does not count";
  EXPECT_EQ(fetch(), ShadowsocksWorld::kTargetPage);

  // What the service was given: the resolved server address and the gateway read by the app.
  std::vector<std::string> routeAdds;
  for (const auto& call : sim().calls(before)) {
    if (call.tool == "route") routeAdds.push_back(call.line());
  }
  EXPECT_EQ(routeAdds, (std::vector<std::string>{
                           "route add 127.0.0.1 mask 255.255.255.255 192.168.1.1 metric 1",
                           "route add 8.8.8.8 mask 255.255.255.255 192.168.1.1 metric 1",
                           "route add 8.8.4.4 mask 255.255.255.255 192.168.1.1 metric 1",
                           "route add 0.0.0.0 mask 128.0.0.0 198.18.0.1 if 17 metric 1",
                           "route add 128.0.0.0 mask 128.0.0.0 198.18.0.1 if 17 metric 1"}));
  EXPECT_EQ(sim().routes().size(), 5u);
  auto images = sim().runningImages();
  std::sort(images.begin(), images.end());
  EXPECT_EQ(images, (std::vector<std::string>{"quorlink.exe", "tun2socks.exe"}));

  // The Shadowsocks password reaches the proxy core through the service's private file, never a
  // command line.
  const auto perms = std::filesystem::status(sim().binDir() / "ss-config.yaml").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const auto& p : tessaril::sim::liveProcesses(sim().dir())) {
    const auto commandLine = tessaril::sim::readText("/proc/" + std::to_string(p.pid) + "/cmdline");
    EXPECT_EQ(commandLine.find(world().password()), std::string::npos) << p.image;
  }

  disconnectAndCheckNothingIsLeft();
}

TEST_F(EndToEnd, ImportFailuresAreShownAndStoreNothing) {
  const struct {
    std::string email, password;
    const char* outcome;
  } cases[] = {
      {ShadowsocksWorld::kDemoEmail, "not-the-password", "passwordMismatch"},
      {"nobody@tessaril.test", world().password(), "noSubscription"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        app().importProfile(QString::fromStdString(c.email), QString::fromStdString(c.password)),
        englishText(c.outcome))
        << c.email << " / " << c.password;
  }
  EXPECT_EQ(app().scope().profileProvider().value(), nullptr);
  EXPECT_FALSE(app().home()->connectionButton()->isClickable());
}

// The API's certificate is checked: without the build's trusted copy the answer is not believed.
TEST_F(EndToEnd, ApiWithoutTheTrustedCertificateIsRefused) {
  const std::filesystem::path trusted = ShadowsocksWorld::trustedCertificateFile();
  const std::filesystem::path aside = trusted.string() + ".aside";
  std::filesystem::rename(trusted, aside);
  const QString outcome = app().importProfile(QString::fromStdString(ShadowsocksWorld::kDemoEmail),
                                              QString::fromStdString(world().password()));
  std::filesystem::rename(aside, trusted);
  EXPECT_EQ(outcome, englishText("importFailed"));
  EXPECT_EQ(app().scope().profileProvider().value(), nullptr);
}

// The product as `cmake --install` lays it out: the app's installer finds the service in bin/.
TEST_F(EndToEnd, InstalledLayoutLetsTheAppFindTheService) {
  QTemporaryDir prefix;
  QProcess install;
  install.start(QStringLiteral(TESSARIL_CMAKE_COMMAND),
                {"--install", QStringLiteral(TESSARIL_BUILD_DIR), "--prefix", prefix.path(),
                 "--component", "product"});
  ASSERT_TRUE(install.waitForFinished(60000));
  ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();
  const QString service = prefix.filePath("bin/tessaril-svc.exe");
  EXPECT_TRUE(QFileInfo(prefix.filePath("tessaril_vpn")).isExecutable());
  EXPECT_TRUE(QFileInfo(service).isExecutable());

  static QStringList lines;
  lines.clear();
  const auto previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& line) { lines << line; });
  tessaril::app::ServiceInstallerOptions options;
  options.appDirectory = prefix.path();
  tessaril::app::ServiceInstaller installer(options);
  const auto installed = QCoro::waitFor(installer.install());
  qInstallMessageHandler(previous);
  ASSERT_TRUE(installed.has_value());
  EXPECT_TRUE(*installed);
  EXPECT_TRUE(lines.contains("[Installer] Installing service from: " +
                             tessaril::app::platform::toWindowsSeparators(service)))
      << lines.join('\n').toStdString();
}

class EndToEndOddPassword : public EndToEnd {
 protected:
  EndToEndOddPassword() : EndToEnd("say \"hi\" \\n 'x' $HOME `id` ü 密码 ✓") {}
};

TEST_F(EndToEndOddPassword, QuotesBackslashesAndNonAsciiWorkEndToEnd) {
  importDemo();
  connect();
  EXPECT_EQ(fetch(), ShadowsocksWorld::kTargetPage);
  disconnectAndCheckNothingIsLeft();
}

// Needs the product's 15-second health period. Without healing a dead child drops the tunnel.
TEST_F(EndToEnd, KilledTun2socksFallsBackToDisconnectedSlow) {
  QCoro::waitFor(app().scope().autoReconnectProvider().set(false));
  importDemo();
  connect();
  ASSERT_TRUE(sim().killImage("tun2socks.exe"));
  EXPECT_TRUE(waitUntil([&] { return app().status() == VpnStatus::disconnected; }, 25s))
      << "still " << app().statusText().toStdString() << " after the health period";
  EXPECT_TRUE(waitUntil([&] { return sim().runningImages().empty(); }, 5s));
  EXPECT_TRUE(sim().routes().empty());
}

// With healing (the setting's default) a dead proxy core is started again while a page is
// fetched over and over: the fetches work again without a click, the routes into the tunnel
// never went.
TEST_F(EndToEnd, AKilledProxyCoreHealsWhilePagesAreFetched) {
  importDemo();
  connect();
  ASSERT_EQ(fetch(), ShadowsocksWorld::kTargetPage);
  const std::size_t before = sim().callCount();
  ASSERT_TRUE(sim().killImage("quorlink.exe"));
  EXPECT_TRUE(waitUntil([&] { return fetch() == ShadowsocksWorld::kTargetPage; }, 10s))
      << sim().serviceLog();
  EXPECT_TRUE(waitUntil([&] { return app().status() == VpnStatus::connected; }, 5s))
      << app().statusText().toStdString();
  EXPECT_EQ(app().statusText(), englishText("connected"));
  for (const auto& call : sim().calls(before)) {
    EXPECT_FALSE(call.line().starts_with("route delete")) << call.line();
  }
  EXPECT_EQ(sim().routes().size(), 5u);
  disconnectAndCheckNothingIsLeft();
}

TEST_F(EndToEnd, ServiceKilledAndRestartedIsFoundAgain) {
  importDemo();
  connect();
  sim().stopService();
  EXPECT_TRUE(waitUntil([&] { return app().status() == VpnStatus::disconnected; }, 5s));
  EXPECT_EQ(app().statusText(), englishText("disconnected"));
  EXPECT_EQ(app().errorText(), "service_disconnected");

  ASSERT_EQ(sim().startService(), "");
  auto& ipc = app().scope().serviceIpcProvider();
  EXPECT_TRUE(waitUntil([&] { return ipc.isConnected(); }, 20s)) << "the app did not reconnect";
  connect();
  EXPECT_EQ(fetch(), ShadowsocksWorld::kTargetPage);
  disconnectAndCheckNothingIsLeft();
}

}  // namespace

// The tests run in a child process of their own process group; when it ends, however it ends,
// the parent ends that group, so a crashed test leaves no service, server or proxy running.
int main(int argc, char** argv) {
  const pid_t runner = ::fork();
  if (runner == 0) {
    ::setpgid(0, 0);
    // Without a display too (test discovery runs without the tests' environment).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  if (runner < 0) return 1;
  ::setpgid(runner, runner);
  int status = 0;
  while (::waitpid(runner, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(-runner, SIGKILL);
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "the tests ended by signal %d\n", WTERMSIG(status));
    return 1;
  }
  return WEXITSTATUS(status);
}
