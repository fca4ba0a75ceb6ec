#pragma once

// The tunnel manager: brings the one tunnel up and down, watches its health and knows its owner.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/control_protocol.h"
#include "common/error.h"
#include "common/platform/admin_only.h"
#include "platform/firewall.h"
#include "platform/network.h"
#include "platform/peer_identity.h"
#include "process_runner.h"
#include "protocol.h"
#include "quit_signal.h"

namespace tessaril {

// Why a connect fails once the service has begun to stop.
inline constexpr const char* kServiceStopping = "service stopping";

// Why a connect or disconnect of another user's tunnel fails.
inline constexpr const char* kNotPermitted = "not permitted: the tunnel belongs to another user";
// Why a connect fails for a user who is not at the machine's console.
inline constexpr const char* kNotAtConsole =
    "not permitted: the caller is not the user at the console";

// The account that asks for a connect or a disconnect. The tunnel re-routes the whole machine, so
// only the user at the console (or an administrator, or the system) may bring it up. The user
// who connected owns the tunnel until it is down: the owner and administrators may disconnect
// or replace it, and so may the user at the console once the owner's session is no longer the
// console's (another user's session left behind by fast user switching).
struct TunnelUser {
  std::string user;
  std::uint32_t session = 0;  // the logon session it asks from
  bool admin = false;
};

// The name of the TUN adapter (and of the service).
inline constexpr const char* kAdapterName = "Tessaril";

// The best IPv4 default gateway that is not the tunnel's own ("192.168.1.1"); empty when the
// machine has none. Windows asks the IP Helper API; elsewhere it runs the PowerShell query the
// app runs, through `runner`, so the simulated world answers it.
Result<std::string> findDefaultGateway(ProcessRunner& runner);

// How long a tunnel that heals waits before its attempt after `attempt` (1, 2, …): 1, 2, 4, 8 …
// seconds, at most `longest`, times `jitter` (0.8 to 1.2 spreads many clients' retries).
std::chrono::milliseconds healDelay(int attempt, std::chrono::milliseconds longest, double jitter);

// What a client asks of the tunnel beyond the Parts' plain one; all off is that one exactly.
struct TunnelProtection {
  // Repairs the tunnel when a child dies, the core's port or the server stop answering or the
  // network goes, instead of bringing it down.
  bool heal = false;
  // Global IPv6 goes into the loopback while the tunnel is up, so none leaves beside it.
  bool blockIpv6 = false;
  // Filters let nothing but the tunnel, the server and its resolvers reach the network while the
  // tunnel is up; without the filtering platform the connect fails rather than go unprotected.
  bool killSwitch = false;
};

// One "route add": its arguments and the addresses among them, which must be IPv4 before they
// reach the route tool.
struct RouteAdd {
  std::vector<std::string> args;
  std::vector<std::string> addresses;
};

// The waits of bring-up and of the health watch. The defaults are the product's; tests shorten
// them.
struct VpnOptions {
  using Millis = std::chrono::milliseconds;
  Millis killPause{1000};        // after ending stray children, before starting new ones
  Millis portTimeout{20000};     // for the proxy core's SOCKS port
  Millis portAttempt{1000};      // one connection attempt to that port
  Millis portRetry{500};         // between two attempts
  Millis adapterTimeout{15000};  // for the TUN adapter to appear
  Millis adapterRetry{1000};     // between two adapter queries
  Millis healthPeriod{15000};    // between two health checks
  // Between two looks at whether the children still run: a child's end is noticed this soon,
  // before the SOCKS port it leaves free can serve anyone else for long.
  Millis childPoll{200};
  std::shared_ptr<ProcessRunner> runner = systemProcessRunner();
  // Who listens on the SOCKS port: the port counts as ready only when the proxy core holds it.
  std::function<Result<platform::PortHolder>(int port, int pid)> portHolder =
      platform::loopbackPortHolder;
  // Fails with the reason when someone but the administrators could change the file or folder;
  // the children run as the service's account, so nobody else may be able to replace them.
  std::function<Result<void>(const std::filesystem::path&)> checkAdminOnly =
      platform::checkAdminOnly;
  // Whether the user in that session is the one at the machine's console now.
  std::function<bool(const std::string& user, std::uint32_t session)> atConsole =
      platform::atConsole;
  // Healing: one TCP connect to the proxy server; the longest wait between two attempts; how
  // often the gateway is asked for while there is none.
  Millis serverAttempt{3000};
  Millis healLongest{60000};
  Millis networkPoll{1000};
  // A number from 0.8 to 1.2 for each wait between two attempts.
  std::function<double()> jitter;
  std::function<Result<std::string>(ProcessRunner&)> defaultGateway = findDefaultGateway;
  // The kill switch's filtering session.
  std::function<Result<std::unique_ptr<platform::FilterSession>>()> openFilters =
      platform::openFilterSession;
  // How the waits above are slept; a benchmark counts them through it.
  std::function<void(Millis)> pause = [](Millis d) { std::this_thread::sleep_for(d); };
};

// Where the tunnel manager's state changes go: the control clients, in the service.
class StateBroadcast {
 public:
  virtual ~StateBroadcast() = default;
  virtual void Broadcast(const StateEvent& event) = 0;
};

// The tunnel manager: everything the service knows about the one tunnel it can run.
class VpnManager {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Monotonic clock; injectable so tests can move time without sleeping.
  using Clock = std::function<TimePoint()>;

  VpnManager(std::filesystem::path programDir, StateBroadcast& registry,
             Clock now = &std::chrono::steady_clock::now, VpnOptions settings = {});
  VpnManager(const VpnManager&) = delete;
  VpnManager& operator=(const VpnManager&) = delete;
  // Ends the health watch and waits for it; the tunnel itself is left as it is.
  ~VpnManager();

  std::string State() const;
  // Whole seconds since the tunnel became connected; 0 unless connected.
  std::int64_t Duration() const;

  // Brings the tunnel up; returns when bring-up has ended. Only from "disconnected", and only for
  // the tunnel's owner or an administrator while another user's tunnel is not down yet. Without
  // `by` the service itself asks.
  Result<void> Connect(const nlohmann::json& config, const std::string& serverIP,
                       const std::string& gateway, const std::optional<TunnelUser>& by = {},
                       TunnelProtection asked = {});
  // Tears the tunnel down; returns at once when there is nothing to do. Fails only for a user
  // who may not (`kNotPermitted`); without `by` the service itself asks and it never fails.
  Result<void> Disconnect(const std::optional<TunnelUser>& by = {});
  // The logon session `session` has ended: the tunnel its user owns from there is torn down.
  void SessionEnded(std::uint32_t session);
  // The service is stopping: from now on connects fail with "service stopping", and a bring-up
  // under way ends at its next step the same way (its tear-down follows as for any failure).
  void BeginStop();
  // The network may have changed (routes, interfaces, a resume from sleep): the health watch
  // looks at the gateway now rather than at its next tick, and a repair waiting to retry
  // retries now.
  void NetworkChanged();
  // The tunnel adapter's byte counters; fails with "not connected" unless connected.
  Result<platform::InterfaceCounters> Stats() const;
  // Removes what a run that ended without its tear-down (a crash, a power cut) left in the
  // system: the IPv6 block's routes. Call once the service is the one that serves.
  void RemoveLeftovers();

 private:
  friend struct VpnManagerTestAccess;

  // What a tear-down takes over from the fields in one step under `mu`: the health watch to end,
  // the address whose route goes, and the tunnel it belongs to.
  struct TearDown {
    std::shared_ptr<QuitSignal> quit;
    std::string serverIP;
    std::uint64_t generation = 0;
  };

  // Sends a StateEvent with `state` (not a second reading of `state`); call with `mu` released.
  void broadcastState(const std::string& state, const std::string& reason);

  // The bring-up: the steps below, in this order.
  Result<void> doConnect(const nlohmann::json& config, const std::string& serverIP,
                         const std::string& gateway, TunnelProtection asked);
  Result<void> writeCoreConfig(const std::filesystem::path& path, const std::string& yaml);
  // Ends the children a former run left behind; fails when another program holds the SOCKS port.
  Result<void> endLeftoverChildren(int socksPort);
  // The proxy core, started and answering on its SOCKS port.
  Result<void> startCore(const std::filesystem::path& configPath, int socksPort);
  // tun2socks, started and its adapter present.
  Result<void> startTun2socks(int socksPort);
  Result<void> setAdapterAddress();
  Result<std::string> adapterIndex();
  // Failures of single routes are logged and passed over.
  Result<void> addRoutes(const std::vector<RouteAdd>& routes);
  // Leak protection: the adapter's resolvers and first place among the interfaces (failures
  // logged and passed over), global IPv6 into the loopback and out again, the kill switch's
  // filters for the adapter of that index.
  void preferTunnelResolvers();
  void blockIpv6();
  void unblockIpv6();
  Result<void> openKillSwitch();
  Result<void> installFilters(const std::string& ifIndex, const std::string& serverIP,
                              int serverPort);
  // The error of a failed step: "<step>: <cause>", or the stop's own once the service stops.
  Error stepFailed(std::string_view step, const Error& cause) const;
  // Why `by` may not connect (`connecting`) or disconnect now; nothing when it may. Call with `mu`
  // held.
  std::optional<std::string> refusalFor(const std::optional<TunnelUser>& by, bool connecting) const;
  // Fails with "service stopping" once `BeginStop` was called; checked between bring-up steps.
  Result<void> checkNotStopping() const;
  // Fails when binDir or one of the two child programs could be changed by someone but the
  // administrators; logs which one.
  Result<void> checkChildPrograms() const;
  // Starts binDir/<name>.exe hidden in binDir, keeps it in `slot` and logs its pid.
  Result<void> startChild(const std::string& name, std::vector<std::string> args,
                          std::unique_ptr<ProcessRunner::Child> VpnManager::*slot);
  // Takes the child out of `slot` and ends it, if there is one.
  void endChild(std::unique_ptr<ProcessRunner::Child> VpnManager::*slot);
  // Fails at once when another program listens on the port.
  Result<void> portIsFree(int port);
  // Waits until the process `corePid` listens on the port and it answers; fails at once when
  // another program listens there too.
  Result<void> waitForPort(int port, int corePid, std::chrono::milliseconds timeout);
  Result<void> waitForTunAdapter(const std::string& name, std::chrono::milliseconds timeout);
  Result<std::string> getTunIfIndex(const std::string& name);
  // Takes the tunnel's health watch and address for a tear-down; call with `mu` held.
  TearDown takeTunnel();
  // The tear-down of everything `taken` names and of both children. Its final step (addresses
  // cleared, state "disconnected") applies only when no bring-up has claimed the tunnel since it
  // was taken; returns whether it did, that is whether "disconnected" is to be broadcast.
  bool cleanup(TearDown taken);
  void startHealthCheck(std::shared_ptr<QuitSignal> quit);
  void healthWatch(const std::shared_ptr<QuitSignal>& quit);
  // What a tick of the health watch finds; `unreachable` counts the server checks failed in a
  // row.
  std::string checkTunnel(bool ticked, bool healing, int& unreachable);
  // Moves the three host routes to the gateway found now, when it changed; sets `none` when
  // there is no gateway. Fails when the gateway cannot be asked for.
  Result<void> followGateway(bool& none);
  // Repairs the tunnel until it is whole again (true) or the repair is cancelled (false).
  bool heal(const std::shared_ptr<QuitSignal>& quit, const std::string& why);
  // One repair: restarts what is gone, re-adds what depends on it.
  Result<void> repair();
  // The state during a repair, when the tunnel is still this watch's; false when it is not.
  bool announceRepair(const QuitSignal& quit, const std::string& reason, int attempt);
  bool finishRepair(const QuitSignal& quit);
  bool socksAnswers();
  bool serverAnswers();
  // Whether both children this manager started still run.
  bool childrenRun();
  // The children run and the SOCKS port is the core's alone.
  bool isHealthy();

  Result<void> runCmd(const std::string& program, const std::vector<std::string>& args);
  void killProcess(const std::string& name);

  mutable std::mutex mu;
  std::string state = kDisconnected;
  TimePoint startAt{};  // the zero time point while not connected
  std::string serverIP;
  std::string gateway;
  int corePort = 0;  // the SOCKS port of the tunnel's proxy core
  int serverPort = 0;
  std::string coreConfig;       // the core's file as written, for a repair
  TunnelProtection protection;  // what the tunnel's client asked for
  std::atomic<bool> networkChanged = false;
  // The user whose connect brought the tunnel up; nothing while it is down or the service's own.
  std::optional<TunnelUser> owner;
  std::unique_ptr<ProcessRunner::Child> ssCmd;
  std::unique_ptr<ProcessRunner::Child> tun2socksCmd;
  // The kill switch's filters, in force while this lives; shared with a step that installs them.
  std::shared_ptr<platform::FilterSession> filterSession;
  bool ipv6Blocked = false;                     // the IPv6 block's routes were added
  std::optional<std::uint32_t> adapterIfIndex;  // the tunnel adapter's, once known
  std::shared_ptr<QuitSignal> healthQuit;
  // Counts the bring-ups: one is accepted and one succeeds under every number, so a tear-down
  // can tell whether the tunnel it took is still the one the fields describe.
  std::uint64_t generation = 0;
  bool stopping = false;
  const std::filesystem::path binDir;
  StateBroadcast& clients;
  const Clock clock;
  const VpnOptions options;

  // The health watch thread, owned here and joined before a new one starts and on destruction.
  // Its own lock, because joining must not hold `mu` (the watch takes `mu` when it disconnects).
  std::mutex healthThreadMu;
  std::thread healthThread;
};

}  // namespace tessaril
