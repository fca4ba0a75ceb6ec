// The app core against the real service program in the simulated Windows world, over the real
// control port: connect, the service's events, a killed service and its return.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "services/service_installer.h"
#include "services/service_ipc.h"
#include "services/vpn_service.h"
#include "test_support.h"
#include "world.h"

using namespace tessaril::app;
using namespace tessaril::app::testing;

namespace {

// Members are built in declaration order and destroyed in reverse, so vpn, which is given ipc by
// reference, must stay declared after it.
class ServiceWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app's PowerShell is the world's stand-in, found on the world's search path.
    for (const auto& [name, value] : world.environment()) {
      qputenv(name.c_str(), QByteArray::fromStdString(value));
    }
    // The empty string is the success value; any other text fails the test here, before a channel
    // is tried.
    ASSERT_EQ(world.startService(), "");
    QObject::connect(&ipc, &ServiceIpc::events, [this](const QJsonObject& e) { events.append(e); });
    QObject::connect(&vpn, &VpnService::stateChanged,
                     [this](const VpnConnectionStatePtr& s) { states.append(s); });
  }
  void TearDown() override { qputenv("PATH", path); }

  // Flattens each event to one word, with the reason in brackets when that member is present: a
  // "disconnected" event with reason "service_disconnected" becomes
  // "disconnected(service_disconnected)".
  QStringList eventStates() const {
    QStringList out;
    for (const auto& e : events) {
      out.append(e.value("vpn_state").toString() +
                 (e.contains("reason") ? "(" + e.value("reason").toString() + ")" : ""));
    }
    return out;
  }

  // Read while the fixture is constructed, before SetUp can overwrite PATH, so TearDown has the
  // real value to put back.
  const QByteArray path = qgetenv("PATH");
  tessaril::sim::SimWorld world;
  ServiceIpc ipc;  // the product's address, port and delays
  VpnService vpn{ipc};
  QList<QJsonObject> events;
  QList<VpnConnectionStatePtr> states;
  const SsProfilePtr profile =
      std::make_shared<const SsProfile>("127.0.0.1", 8388, "pw", "AES-256-GCM", "u@x");
};

TEST_F(ServiceWorldTest, ConnectAndDisconnectThroughTheService) {
  ASSERT_TRUE(QCoro::waitFor(ipc.connect()));
  QCoro::waitFor(vpn.connect(profile));
  EXPECT_EQ(vpn.state()->status(), VpnStatus::connected)
      << vpn.state()->errorMessage().value_or("").toStdString();
  EXPECT_EQ(eventStates(), (QStringList{"connecting", "connected"}));
  // The duration grows while the event loop runs, so the test polls for the first full second
  // instead of reading it once.
  EXPECT_TRUE(waitUntil([&] { return vpn.state()->connectionDuration() >= 1s; }, 3s));

  QCoro::waitFor(vpn.disconnect());
  EXPECT_EQ(vpn.state(), restingConnectionState());
  // The last events may arrive after disconnect() has finished; the list must reach four entries
  // before it is compared.
  EXPECT_TRUE(waitUntil([&] { return eventStates().size() == 4; }));
  EXPECT_EQ(eventStates(),
            (QStringList{"connecting", "connected", "disconnecting", "disconnected"}));
}

TEST_F(ServiceWorldTest, KilledServiceFailsTheWaitingRequestAndIsFoundAgain) {
  world.setCoreListens(false);  // bring-up waits for the proxy core: the connect stays open
  ASSERT_TRUE(QCoro::waitFor(ipc.connect()));
  // The spy has to exist before the service is stopped, or the first scheduled retry could be
  // missed.
  QSignalSpy scheduled(&ipc, &ServiceIpc::reconnectScheduled);
  auto connecting = vpn.connect(profile);
  // The first event shows that the request has reached the service, so the stop hits a connect in
  // progress and not one still on its way.
  ASSERT_TRUE(waitUntil([&] { return !events.isEmpty(); }));

  world.stopService();
  QCoro::waitFor(connecting);
  EXPECT_EQ(vpn.state()->status(), VpnStatus::disconnected);
  // "Bad state: " is the prefix that displayText() gives a failure of the state kind.
  EXPECT_EQ(vpn.state()->errorMessage(), QString("Bad state: Connection lost"));
  EXPECT_EQ(eventStates(), (QStringList{"connecting", "disconnected(service_disconnected)"}));
  // Further retries may already be scheduled by now, so the count is a lower bound and just the
  // first delay is checked.
  ASSERT_GE(scheduled.size(), 1);
  EXPECT_EQ(scheduled[0][0].value<std::chrono::milliseconds>(), 1s);

  world.setCoreListens(true);
  ASSERT_EQ(world.startService(), "");
  // The client has to come back by its own retries, as nothing here calls connect() again; the
  // long limit leaves room for several attempts.
  EXPECT_TRUE(waitUntil([&] { return ipc.isConnected(); }, 20s));
  ipc.dispose();
}

TEST_F(ServiceWorldTest, InstallerDrivesTheToolsAsChildProcesses) {
  world.addRule("sc", {"query", "Tessaril"}, 0,
                "SERVICE_NAME: Tessaril\r\n  STATE : 4  RUNNING\r\n");
  QTemporaryDir app;
  QDir(app.path()).mkpath("bin");
  // Opening for writing creates the empty file, and the temporary QFile closes it at the end of
  // the statement. The bin directory must exist first.
  QFile(app.filePath("bin/tessaril-svc.exe")).open(QIODevice::WriteOnly);
  ServiceInstallerOptions options;
  options.appDirectory = app.path();
  options.pollInterval = 10ms;
  ServiceInstaller installer(options);

  // Calls made up to here are left out of the comparison below.
  const auto before = world.callCount();
  EXPECT_EQ(QCoro::waitFor(installer.ensureReady()), true);
  EXPECT_EQ(QCoro::waitFor(installer.install()), true);
  QStringList lines;
  for (const auto& call : world.calls(before)) lines.append(QString::fromStdString(call.line()));
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(lines[0], "sc query Tessaril");
  EXPECT_TRUE(
      lines[1].startsWith("powershell -NoProfile -Command Start-Process -FilePath 'powershell'"))
      << lines[1].toStdString();
  // The elevated PowerShell stand-in runs the decoded script: the service program (an empty file
  // here, so nothing) and then the start.
  EXPECT_EQ(lines[2], "sc start Tessaril");
  EXPECT_EQ(lines[3], "sc query Tessaril");
  // install() must not leave its setup script behind in the app directory.
  EXPECT_FALSE(QFile::exists(app.filePath("tessaril-setup.ps1")));
}

}  // namespace
