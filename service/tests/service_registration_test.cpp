/*
 * Runs the install and uninstall functions against a fake service manager and checks what they ask
 * of it and what they leave on disk. Every test builds its own FakeScm and, where needed, sets its
 * installed or running state or a call that must fail. It then makes one call and reads back the
 * recorded call order and the stored settings. Install tests copy real files between two throwaway
 * folders. Pauses go through a sleeper passed in, so a test can record or skip them instead of
 * waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/platform/command_line.h"
#include "common/platform/path_text.h"
#include "fake_scm.h"
#include "service.h"

namespace tessaril {
namespace {

using platform::FailureActions;
using platform::ScAction;
using testing::FakeScm;
using Calls = std::vector<std::string>;
namespace fs = std::filesystem;

// A source folder with the three programs, and an empty install folder beside it, removed at
// the end.
class InstallFolders {
 public:
  InstallFolders() {
    fs::create_directories(source);
    // Each file's text names the file, so a copy under the wrong name, or an old file left in
    // place, shows up when it is read back.
    for (const char* name : kServiceFiles) write(source / name, std::string("new ") + name);
  }
  ~InstallFolders() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the whole test program.
    fs::remove_all(root, ec);
  }
  static void write(const fs::path& path, const std::string& text) {
    // An ofstream does not create folders and would fail without a word, so the parents come
    // first.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that is missing reads as empty text, so comparing it with the expected text fails.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path exe() const { return source / "tessaril-svc.exe"; }

  // Members are set up in the order they are declared: source and target build on root, so it has
  // to stay first. The random number keeps test runs at the same time apart.
  const fs::path root =
      fs::temp_directory_path() / ("tessaril-install-" + std::to_string(std::random_device{}()));
  const fs::path source = root / "Downloads" / "tessaril" / "bin";
  // The constructor does not create this folder, so an install into it starts from a missing path.
  const fs::path target = root / "Program Files" / "Tessaril VPN" / "bin";
};

// Quoted: the install folder holds a blank.
std::string registeredPath(const fs::path& dir) {
  return "\"" + platform::utf8Text(dir / "tessaril-svc.exe") + "\"";
}

TEST(InstallService, CopiesTheProgramsThenRegistersTheCopyWithRecoveryAndAccessList) {
  InstallFolders folders;
  FakeScm scm;
  ASSERT_TRUE(installService(folders.exe(), scm, folders.target));

  for (const char* name : kServiceFiles) {
    EXPECT_EQ(InstallFolders::read(folders.target / name), std::string("new ") + name);
  }
  // openService is tried first, and its failure leads to createService. Handle 1 is the manager's
  // and handle 2 the service's; they are closed in reverse order.
  EXPECT_EQ(scm.calls,
            (Calls{"openManager", "openService Tessaril", "createService", "setDescription",
                   "setFailureActions", "setSecurity", "close 2", "close 1"}));
  const platform::ServiceConfig expected{
      .name = "Tessaril",
      .displayName = "Tessaril VPN Service",
      .serviceType = 0x10,  // own process
      .startType = 2,       // automatic
      .errorControl = 0,    // ignore
      .binaryPathName = registeredPath(folders.target),
      .account = "LocalSystem",
  };
  // The path holds the copy in the install folder, not the program the install was started from,
  // so the service does not depend on the download folder.
  EXPECT_EQ(scm.created, expected);
  EXPECT_EQ(scm.description, "Manages VPN connections for the Tessaril VPN application");
  // Restart, restart, restart after 5 s, 5 s, 30 s; reset after 60 s; no reboot message or
  // command. Nothing else is configured: no call sets the flag for non-crash failures.
  const FailureActions recovery{
      .resetPeriodSeconds = 60,
      .rebootMessage = "",
      .command = "",
      .actions = {ScAction{1, 5000}, ScAction{1, 5000}, ScAction{1, 30000}}};
  // An ASSERT, because the next line reads element 0 and must not run on an empty list.
  ASSERT_EQ(scm.failureActions.size(), 1u);
  EXPECT_EQ(scm.failureActions[0], recovery);
  // Users: query configuration and status, start, interrogate, read the access list; no stop
  // (WP), pause (DT), user control (CR), change (DC) or delete (SD).
  EXPECT_EQ(scm.security,
            "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
            "(A;;CCLCRPLORC;;;IU)(A;;CCLCRPLORC;;;AU)");
}

TEST(InstallService, QuotesThePathOnlyWhenItHoldsASpaceOrTab) {
  InstallFolders folders;
  std::vector<fs::path> cases = {folders.root / "plain", folders.root / "with space"};
#ifndef _WIN32
  cases.push_back(folders.root / "tab\there");  // a name Windows does not allow
#endif
  for (const auto& dir : cases) {
    // A new fake for each folder: a service left installed by the case before would turn the
    // create into a change.
    FakeScm scm;
    ASSERT_TRUE(installService(folders.exe(), scm, dir)) << dir;
    const auto program = platform::utf8Text(dir / "tessaril-svc.exe");
    EXPECT_EQ(scm.created.binaryPathName, platform::windowsCommandLine(program, {}));
    // The expectation is worked out from the whole path and not from the case, since the temporary
    // folder above it may hold a blank too.
    EXPECT_EQ(scm.created.binaryPathName.front() == '"',
              program.find_first_of(" \t") != std::string::npos);
  }
}

TEST(InstallService, ReplacesAnOlderInstallAfterItsServiceHasStopped) {
  InstallFolders folders;
  for (const char* name : kServiceFiles) InstallFolders::write(folders.target / name, "old");
  FakeScm scm;
  scm.installed = true;
  scm.running = true;
  // The first two state queries still find the service running and the third finds it stopped.
  // That gives three queryState calls with a pause after each of the first two.
  scm.stopsAfterQueries = 2;
  std::vector<std::chrono::milliseconds> pauses;
  ASSERT_TRUE(installService(folders.exe(), scm, folders.target,
                             [&](std::chrono::milliseconds d) { pauses.push_back(d); }));
  for (const char* name : kServiceFiles) {
    EXPECT_EQ(InstallFolders::read(folders.target / name), std::string("new ") + name);
  }
  // The service could be opened, so changeConfig takes the place of createService. Windows does
  // not let the file of a running program be overwritten, so the wait for the stop has to come
  // before the copy.
  EXPECT_EQ(scm.calls, (Calls{"openManager", "openService Tessaril", "stop", "queryState",
                              "queryState", "queryState", "changeConfig", "setDescription",
                              "setFailureActions", "setSecurity", "close 2", "close 1"}));
  EXPECT_EQ(pauses.size(), 2u);
  // No createService ran here, so the fake fills `created` from changeConfig as well.
  EXPECT_EQ(scm.created.binaryPathName, registeredPath(folders.target));
}

TEST(InstallService, ProgramsAlreadyInTheInstallFolderAreNotCopiedOntoThemselves) {
  InstallFolders folders;
  for (const char* name : kServiceFiles) InstallFolders::write(folders.target / name, "setup");
  FakeScm scm;
  // The programs are taken from the folder of the path passed in, which here is the target itself.
  // The "new" files in the source folder must play no part.
  ASSERT_TRUE(installService(folders.target / "tessaril-svc.exe", scm, folders.target));
  for (const char* name : kServiceFiles) {
    EXPECT_EQ(InstallFolders::read(folders.target / name), "setup");
  }
  EXPECT_EQ(scm.created.binaryPathName, registeredPath(folders.target));
}

TEST(InstallService, FailuresCarryTheStepPrefixAndLeaveNothingRegistered) {
  struct Case {
    std::string failing;  // a call of the manager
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
    InstallFolders folders;
    FakeScm scm;
    // The key is the name of the call that fails, the same word that appears in `calls`.
    scm.failures[c.failing] = "Access is denied.";
    auto result = installService(folders.exe(), scm, folders.target, [](auto) {});
    ASSERT_FALSE(result) << c.failing;
    // Compares the start only, so the error may carry more text after it.
    EXPECT_EQ(result.error().message().substr(0, c.message.size()), c.message);
    EXPECT_GT(result.error().message().size(), c.message.size() - 2) << c.failing;
    EXPECT_EQ(scm.calls, c.calls) << c.failing;
    // For setDescription this holds only because the half-made service is deleted before the
    // handles are closed.
    EXPECT_FALSE(scm.installed) << c.failing;
  }
}

// The setup ships without the two tools (the user places them later): their absence is a warning
// in the log, not a failure. The service's own program is required, and a tool that is there but
// cannot be copied fails the install.
TEST(InstallService, AMissingToolIsOnlyAWarning) {
  struct Case {
    const char* file;
    bool missing;       // else its place in the install folder is taken by a folder
    std::string error;  // then the platform's words; empty: installs
  };
  const Case cases[] = {
      {"tessaril-svc.exe", true, "copy files: tessaril-svc.exe: "},
      {"quorlink.exe", true, ""},
      {"tun2socks.exe", true, ""},
      {"tun2socks.exe", false, "copy files: tun2socks.exe: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.missing ? " missing" : " blocked"));
    InstallFolders folders;
    if (c.missing) {
      fs::remove(folders.source / c.file);
    } else {
      // A folder that bears the tool's name cannot be overwritten by a file, and the entry inside
      // it keeps it from being removed as an empty folder.
      InstallFolders::write(folders.target / c.file / "inside", "");
    }
    FakeScm scm;
    ::testing::internal::CaptureStderr();
    auto result = installService(folders.exe(), scm, folders.target, [](auto) {});
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string warning = std::string("[Install] Warning: ") + c.file + " not found in " +
                                platform::utf8Text(folders.source) + "; place it in " +
                                platform::utf8Text(folders.target) + " before connecting\n";
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
      // The copy fails after the service was looked up and before it would be created, so there is
      // just the manager's handle to close.
      EXPECT_EQ(scm.calls, (Calls{"openManager", "openService Tessaril", "close 1"}));
      EXPECT_FALSE(scm.installed);
      // The warning is for a tool that is absent. Neither a blocked tool nor a missing service
      // program may be reported that way.
      EXPECT_EQ(log.find(warning), std::string::npos) << log;
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(scm.installed);
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    // One missing tool must not keep the other programs from being copied: each of them is there
    // except the one that was removed.
    for (const char* name : kServiceFiles) {
      EXPECT_EQ(fs::exists(folders.target / name), name != std::string(c.file)) << name;
    }
  }
}

// Recovery actions and the access list are extras: a refusal leaves the service registered, unlike
// a failing setDescription, which takes it back.
TEST(InstallService, RefusedRecoveryActionsOrAccessListStillInstall) {
  for (const char* failing : {"setFailureActions", "setSecurity"}) {
    InstallFolders folders;
    FakeScm scm;
    scm.failures[failing] = "Access is denied.";
    EXPECT_TRUE(installService(folders.exe(), scm, folders.target)) << failing;
    EXPECT_TRUE(scm.installed) << failing;
  }
}

// Writes each pause into the fake's call list too, so that a test sees where the wait falls among
// the calls. The sleeper refers to this object and to the fake, so both must outlive it.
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
  // Uninstall does not ask for the state after the stop; it waits a fixed time and then deletes.
  EXPECT_EQ(scm.calls, (Calls{"openManager", "openService Tessaril", "stop", "pause",
                              "deleteService", "close 2", "close 1"}));
  EXPECT_EQ(sleeps.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}));
}

TEST(UninstallService, RefusedStopIsIgnored) {
  FakeScm scm;
  scm.installed = true;
  // A service that is not running refuses to stop, and that must not keep it from being removed.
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
    // The case without a failing call relies on the fake's own error for opening a service that is
    // not installed.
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
    InstallFolders folders;
    FakeScm scm;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(installCommand(folders.exe(), scm, folders.target), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Service installed successfully.\n");
  }
  {
    InstallFolders folders;
    FakeScm scm;
    scm.failures["createService"] = "Access is denied.";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(installCommand(folders.exe(), scm, folders.target), 1);
    // The log line about the copied files comes first while no log file is open.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The leading line break shows that the result stands on a line of its own after the log
    // output.
    EXPECT_TRUE(err.ends_with("\nInstall failed: create service: Access is denied.\n")) << err;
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
    // No sleeper is needed: opening the service fails before the pause is reached.
    EXPECT_EQ(uninstallCommand(scm), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Uninstall failed: open service: The specified service does not exist as an "
              "installed service.\n");
  }
}

}  // namespace
}  // namespace tessaril
