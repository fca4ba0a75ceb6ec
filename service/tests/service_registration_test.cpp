#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_scm.h"
#include "service.h"

namespace tessaril {
namespace {

using platform::FailureActions;
using platform::ScAction;
using testing::FakeScm;
using Calls = std::vector<std::string>;

TEST(InstallService, RegistersEveryValueThenRecovery) {
  FakeScm scm;
  ASSERT_TRUE(installService("C:\\Program Files\\Tessaril\\tessaril-svc.exe", scm));

  EXPECT_EQ(scm.calls, (Calls{"openManager", "openService Tessaril", "createService",
                              "setDescription", "setFailureActions", "close 2", "close 1"}));
  const platform::ServiceConfig expected{
      .name = "Tessaril",
      .displayName = "Tessaril VPN Service",
      .serviceType = 0x10,  // own process
      .startType = 2,       // automatic
      .errorControl = 0,    // ignore
      .binaryPathName = "\"C:\\Program Files\\Tessaril\\tessaril-svc.exe\"",
      .account = "LocalSystem",
  };
  EXPECT_EQ(scm.created, expected);
  EXPECT_EQ(scm.description, "Manages VPN connections for the Tessaril VPN application");
  // Restart, restart, restart after 5 s, 5 s, 30 s; reset after 60 s; no reboot message or
  // command. Nothing else is configured: no call sets the flag for non-crash failures.
  const FailureActions recovery{
      .resetPeriodSeconds = 60,
      .rebootMessage = "",
      .command = "",
      .actions = {ScAction{1, 5000}, ScAction{1, 5000}, ScAction{1, 30000}}};
  ASSERT_EQ(scm.failureActions.size(), 1u);
  EXPECT_EQ(scm.failureActions[0], recovery);
}

TEST(InstallService, QuotesThePathOnlyWhenItHoldsASpaceOrTab) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Tessaril\\tessaril-svc.exe", "C:\\Tessaril\\tessaril-svc.exe"},
      {"C:\\My Apps\\tessaril-svc.exe", "\"C:\\My Apps\\tessaril-svc.exe\""},
      {"C:\\tab\there\\tessaril-svc.exe", "\"C:\\tab\there\\tessaril-svc.exe\""},
  };
  for (const auto& [path, registered] : cases) {
    FakeScm scm;
    ASSERT_TRUE(installService(path, scm)) << path;
    EXPECT_EQ(scm.created.binaryPathName, registered);
  }
}

TEST(InstallService, RefusesWhenAlreadyInstalled) {
  FakeScm scm;
  scm.installed = true;
  auto result = installService("C:\\svc.exe", scm);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "service Tessaril already installed");
  EXPECT_EQ(scm.calls, (Calls{"openManager", "openService Tessaril", "close 2", "close 1"}));
}

TEST(InstallService, FailuresCarryTheStepPrefixAndLeaveNothingRegistered) {
  struct Case {
    std::string failing;
    std::string message;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"openManager", "connect to SCM: Access is denied.", {"openManager"}},
      {"createService",
       "create service: Access is denied.",
       {"openManager", "openService Tessaril", "createService", "close 1"}},
      // The just-created service is deleted again.
      {"setDescription",
       "create service: Access is denied.",
       {"openManager", "openService Tessaril", "createService", "setDescription", "deleteService",
        "close 2", "close 1"}},
  };
  for (const auto& c : cases) {
    FakeScm scm;
    scm.failures[c.failing] = "Access is denied.";
    auto result = installService("C:\\svc.exe", scm);
    ASSERT_FALSE(result) << c.failing;
    EXPECT_EQ(result.error().message(), c.message);
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), "Access is denied.");
    EXPECT_EQ(scm.calls, c.calls) << c.failing;
    EXPECT_FALSE(scm.installed) << c.failing;
  }
}

TEST(InstallService, RefusedRecoveryActionsStillInstall) {
  FakeScm scm;
  scm.failures["setFailureActions"] = "Access is denied.";
  EXPECT_TRUE(installService("C:\\svc.exe", scm));
  EXPECT_TRUE(scm.installed);
}

struct RecordedSleeps {
  std::vector<std::chrono::milliseconds> pauses;
  Sleeper sleeper(FakeScm& scm) {
    return [this, &scm](std::chrono::milliseconds d) {
      pauses.push_back(d);
      scm.calls.push_back("pause");
    };
  }
};

TEST(UninstallService, StopsPausesTwoSecondsAndDeletes) {
  FakeScm scm;
  scm.installed = true;
  RecordedSleeps sleeps;
  ASSERT_TRUE(uninstallService(scm, sleeps.sleeper(scm)));
  EXPECT_EQ(scm.calls, (Calls{"openManager", "openService Tessaril", "stop", "pause",
                              "deleteService", "close 2", "close 1"}));
  EXPECT_EQ(sleeps.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}));
}

TEST(UninstallService, RefusedStopIsIgnored) {
  FakeScm scm;
  scm.installed = true;
  scm.failures["stop"] = "The service has not been started.";
  RecordedSleeps sleeps;
  EXPECT_TRUE(uninstallService(scm, sleeps.sleeper(scm)));
  EXPECT_FALSE(scm.installed);
}

TEST(UninstallService, FailuresCarryTheStepPrefix) {
  struct Case {
    std::string failing;
    bool installed;
    std::string message;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"openManager", true, "connect to SCM: Access is denied.", {"openManager"}},
      {"",
       false,
       "open service: The specified service does not exist as an installed service.",
       {"openManager", "openService Tessaril", "close 1"}},
      {"deleteService",
       true,
       "delete service: Access is denied.",
       {"openManager", "openService Tessaril", "stop", "pause", "deleteService", "close 2",
        "close 1"}},
  };
  for (const auto& c : cases) {
    FakeScm scm;
    scm.installed = c.installed;
    if (!c.failing.empty()) scm.failures[c.failing] = "Access is denied.";
    RecordedSleeps sleeps;
    auto result = uninstallService(scm, sleeps.sleeper(scm));
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(scm.calls, c.calls) << c.message;
  }
}

TEST(RegistrationCommands, WriteOneResultLineAndExitCode) {
  {
    FakeScm scm;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(installCommand("C:\\svc.exe", scm), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Service installed successfully.\n");
  }
  {
    FakeScm scm;
    scm.installed = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(installCommand("C:\\svc.exe", scm), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Install failed: service Tessaril already installed\n");
  }
  {
    FakeScm scm;
    scm.installed = true;
    RecordedSleeps sleeps;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(uninstallCommand(scm, sleeps.sleeper(scm)), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Service uninstalled successfully.\n");
  }
  {
    FakeScm scm;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(uninstallCommand(scm), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Uninstall failed: open service: The specified service does not exist as an "
              "installed service.\n");
  }
}

}  // namespace
}  // namespace tessaril
