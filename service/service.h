#pragma once

// The service under the service control manager: its run, its installation and its removal.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/platform/system_paths.h"
#include "platform/network.h"
#include "platform/service_manager.h"
#include "vpn.h"

namespace tessaril {

inline constexpr const char* kServiceName = "Tessaril";
inline constexpr const char* kServiceDisplayName = "Tessaril VPN Service";
inline constexpr const char* kServiceDescription =
    "Manages VPN connections for the Tessaril VPN application";

// The service's life under the service control manager.
class dorvinService : public platform::ServiceHandler {
 public:
  std::string binDir;  // directory of the service executable
  // The tunnel manager's waits and process runner: the product's unless a test shortens them.
  VpnOptions vpnOptions;

  explicit dorvinService(std::string programDir, VpnOptions options = {})
      : binDir(std::move(programDir)), vpnOptions(std::move(options)) {}

  platform::ExecuteResult Execute(const std::vector<std::string>& args,
                                  platform::ControlRequests& requests,
                                  platform::StatusSink& status) override;
  void ControlHandlerFailed(const Error& error) override;
};

// Tells `vpn` of every route and interface change for as long as the result lives; logs when the
// system gives no such word (the health watch's tick then follows the network alone).
std::unique_ptr<platform::NetworkChangeWatch> followNetworkChanges(VpnManager& vpn);

// How installService and uninstallService pause; tests pass one that records instead of sleeping.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The programs the service consists of, which installation copies.
inline constexpr const char* kServiceFiles[] = {"tessaril-svc.exe", "quorlink.exe",
                                                "tun2socks.exe"};

// Who may do what with the installed service: SYSTEM and Administrators everything they need;
// interactive and authenticated users only query it and start it (no stop, no change).
inline constexpr const char* kServiceSecurity =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCRPLORC;;;IU)"
    "(A;;CCLCRPLORC;;;AU)";

// Copies the service's programs from the folder of `exePath` into `installDir` (an admin-only
// folder) and registers the copy there as the automatic-start LocalSystem service "Tessaril" with
// restart-on-failure recovery and the access list above. An installed service is stopped and
// its files and registration replaced. A program already in `installDir` (the app was set up
// there) is not copied onto itself. A missing "quorlink.exe" or "tun2socks.exe" (the user places
// them later) is a warning in the log; a missing service program fails. Does not start the
// service.
Result<void> installService(
    const std::filesystem::path& exePath, platform::Scm& scm = platform::systemScm(),
    const std::filesystem::path& installDir = platform::serviceInstallDirectory(),
    const Sleeper& sleep = {});

// Sends the service a stop, pauses 2 seconds for it to go, and marks it for deletion (the manager
// removes it once it has stopped and its last handle is closed).
Result<void> uninstallService(platform::Scm& scm = platform::systemScm(),
                              const Sleeper& sleep = {});

// The entry's branches; each returns the process exit code.

// No argument: the service when started by the service control manager.
// `printUsage` is called when the program was started from a console instead.
int serviceModeCommand(const std::filesystem::path& binDir,
                       const std::function<void()>& printUsage);
// "install": the one-line result goes to the console, the details to the log.
int installCommand(const std::filesystem::path& exePath, platform::Scm& scm = platform::systemScm(),
                   const std::filesystem::path& installDir = platform::serviceInstallDirectory(),
                   const Sleeper& sleep = {});
// "uninstall".
int uninstallCommand(platform::Scm& scm = platform::systemScm(), const Sleeper& sleep = {});

}  // namespace tessaril
