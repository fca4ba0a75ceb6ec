#include "vpn.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <utility>

#include "common/platform/path_text.h"
#include "common/platform/system_paths.h"
#include "core_config.h"
#include "kill_switch.h"
#include "log.h"
#include "platform/network.h"
#include "platform/private_file.h"

namespace tessaril {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kTunAddress = "198.18.0.1";
constexpr const char* kConfigFile = "ss-config.yaml";
// The two public resolvers the tunnel's traffic and the adapter use.
constexpr const char* kResolvers[] = {"8.8.8.8", "8.8.4.4"};

// Global unicast and unique local IPv6, sent into the loopback while the tunnel is up; link-local
// stays where it is. The routes live in the active store only, so a reboot ends them too.
constexpr const char* kIpv6Blocked[] = {"2000::/3", "fc00::/7"};
// In binDir while the block's routes may be in the system: a service that finds it at its start
// removes them.
constexpr const char* kIpv6BlockMarker = "ipv6-blocked";

// An interface index as PowerShell prints it: decimal digits only.
Result<std::uint32_t> interfaceIndexOf(const std::string& text) {
  std::uint32_t index = 0;
  const auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (parsed != std::errc() || end != text.data() + text.size()) {
    return fail("not an interface index: \"" + clientText(text) + "\"");
  }
  return index;
}

std::vector<std::string> ipv6BlockRoute(const char* verb, const char* prefix) {
  // Interface 1 is the IPv6 loopback ("Loopback Pseudo-Interface 1") on every Windows system.
  return {"interface",   "ipv6",        verb, "route", std::string("prefix=") + prefix,
          "interface=1", "store=active"};
}

// "[add 1.2.3.4 mask 255.255.255.255]": the words separated by single spaces in brackets. The
// words come from a client's request, so each is cut as client text is in the log.
std::string listText(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += clientText(words[i]);
  }
  return out + "]";
}

// "20s" for whole seconds, else "500ms".
std::string durationText(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlank);
  return std::string(s.substr(first, last - first + 1));
}

// One connection attempt to address:port, given up after `limit`; with `greeting`, the bytes
// sent once connected, and the connection counts only when `answer` comes back.
bool portAnswers(const asio::ip::address_v4& address, int port, milliseconds limit,
                 std::string_view greeting = {}, std::string_view answer = {}) {
  if (port < 1 || port > 65535) return false;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::string reply(answer.size(), '\0');
  bool answered = false;
  socket.async_connect({address, static_cast<unsigned short>(port)}, [&](std::error_code ec) {
    if (ec) return;
    if (greeting.empty()) {
      answered = true;
      return;
    }
    asio::async_write(socket, asio::buffer(greeting), [&](std::error_code written, std::size_t) {
      if (written) return;
      asio::async_read(socket, asio::buffer(reply), [&](std::error_code read, std::size_t) {
        answered = !read && reply == answer;
      });
    });
  });
  io.run_for(limit);
  std::error_code ignored;
  socket.close(ignored);
  // Lets the operations cut short by the close finish before the socket goes away.
  io.restart();
  io.run();
  return answered;
}

// The proxy core, asked as tun2socks asks it: SOCKS 5, one method offered, "no authentication".
constexpr std::string_view kSocksGreeting{"\x05\x01\x00", 3};
constexpr std::string_view kSocksChoice{"\x05\x00", 2};

// Set while the health watch repairs the tunnel, on its thread: the bring-up steps a repair
// reuses give up once the watch is told to quit.
thread_local const QuitSignal* repairQuit = nullptr;

struct RepairScope {
  explicit RepairScope(const QuitSignal& quit) { repairQuit = &quit; }
  ~RepairScope() { repairQuit = nullptr; }
  RepairScope(const RepairScope&) = delete;
  RepairScope& operator=(const RepairScope&) = delete;
};

bool repairCancelled() {
  return repairQuit != nullptr && repairQuit->fired();
}

constexpr const char* kRepairCancelled = "repair cancelled";

// What a PowerShell command prints, trimmed; fails when it cannot run or ends with an error.
Result<std::string> powershellOutput(ProcessRunner& runner, const std::string& command) {
  platform::ProcessSpec query;
  query.program = platform::systemPowershell();
  query.args = {"-NoProfile", "-Command", command};
  query.captureOutput = true;
  auto result = runner.run(query);
  if (!result) return std::unexpected(result.error());
  if (result->exitCode != 0) return fail("exit status " + std::to_string(result->exitCode));
  return trimmed(result->output);
}

}  // namespace

std::chrono::milliseconds healDelay(int attempt, milliseconds longest, double jitter) {
  const milliseconds doubled{1000LL << std::clamp(attempt - 1, 0, 20)};
  return std::chrono::duration_cast<milliseconds>(std::min(doubled, longest) * jitter);
}

#ifdef _WIN32
Result<std::string> findDefaultGateway(ProcessRunner& /*runner*/) {
  return platform::defaultGateway(kAdapterName);
}
#else
Result<std::string> findDefaultGateway(ProcessRunner& runner) {
  // The query the app runs too; the world's stand-in answers it.
  return powershellOutput(
      runner,
      "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort RouteMetric | Select -First 1).NextHop");
}
#endif

VpnManager::VpnManager(std::filesystem::path programDir, StateBroadcast& registry, Clock now,
                       VpnOptions settings)
    : binDir(std::move(programDir)),
      clients(registry),
      clock(std::move(now)),
      options(std::move(settings)) {}

VpnManager::~VpnManager() {
  std::shared_ptr<QuitSignal> quit;
  {
    std::lock_guard lock(mu);
    quit = std::move(healthQuit);
  }
  if (quit) quit->fire();
  std::lock_guard lock(healthThreadMu);
  if (healthThread.joinable()) healthThread.join();
}

std::string VpnManager::State() const {
  std::lock_guard lock(mu);
  return state;
}

std::int64_t VpnManager::Duration() const {
  std::lock_guard lock(mu);
  if (state != kConnected || startAt == TimePoint{}) return 0;
  // Cut toward zero: 2.9 s reads 2.
  return std::chrono::duration_cast<std::chrono::seconds>(clock() - startAt).count();
}

void VpnManager::broadcastState(const std::string& newState, const std::string& reason) {
  clients.Broadcast(StateEvent{newState, Duration(), reason});
}

// ---- Process control and tear-down ----

Result<void> VpnManager::runCmd(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessSpec launch;
  launch.program = platform::systemTool(program);
  launch.args = args;
  launch.hideWindow = true;
  auto result = options.runner->run(launch);
  if (!result) return std::unexpected(result.error());
  if (result->exitCode != 0) return fail("exit status " + std::to_string(result->exitCode));
  return {};
}

void VpnManager::killProcess(const std::string& name) {
  platform::ProcessSpec launch;
  launch.program = platform::systemTool("taskkill");
  launch.args = {"/F", "/IM", name + ".exe"};
  (void)options.runner->run(launch);
}

VpnManager::TearDown VpnManager::takeTunnel() {
  return {std::move(healthQuit), serverIP, generation};
}

bool VpnManager::cleanup(TearDown taken) {
  if (taken.quit) taken.quit->fire();

  const std::string& ip = taken.serverIP;
  if (!ip.empty()) {
    (void)runCmd("route", {"delete", "0.0.0.0", "mask", "128.0.0.0", kTunAddress});
    (void)runCmd("route", {"delete", "128.0.0.0", "mask", "128.0.0.0", kTunAddress});
    if (isIPv4(ip)) (void)runCmd("route", {"delete", ip, "mask", "255.255.255.255"});
    for (const char* resolver : kResolvers) {
      (void)runCmd("route", {"delete", resolver, "mask", "255.255.255.255"});
    }
  }

  bool blocked = false;
  {
    std::lock_guard lock(mu);
    blocked = std::exchange(ipv6Blocked, false);
  }
  if (blocked) unblockIpv6();

  endChild(&VpnManager::tun2socksCmd);
  endChild(&VpnManager::ssCmd);

  killProcess("tun2socks");
  killProcess("quorlink");

  // The filters go last: until the tunnel's children are gone nothing may leave beside it.
  std::shared_ptr<platform::FilterSession> filters;
  {
    std::lock_guard lock(mu);
    filters = std::move(filterSession);
  }
  if (filters) {
    filters.reset();
    logLine("[VPN] Kill switch off");
  }

  std::lock_guard lock(mu);
  // A bring-up that succeeded meanwhile owns the fields now: its routes and its watch are not
  // the ones taken here, and the next tear-down must still find them.
  if (generation != taken.generation) return false;
  serverIP.clear();
  gateway.clear();
  adapterIfIndex.reset();
  owner.reset();
  state = kDisconnected;
  startAt = TimePoint{};
  return true;
}

// ---- Bring-up ----

namespace {

Error heldByAnother(int port) {
  return Error("port " + std::to_string(port) + " is held by another program, not the proxy core");
}

}  // namespace

Result<void> VpnManager::portIsFree(int port) {
  auto holder = options.portHolder(port, 0);
  if (!holder) return fail("port " + std::to_string(port), holder.error());
  if (*holder != platform::PortHolder::nobody) return std::unexpected(heldByAnother(port));
  return {};
}

Result<void> VpnManager::waitForPort(int port, int corePid, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    // tun2socks, running as the service, will hand the whole machine's traffic to whoever listens
    // here: only the core we started may.
    auto holder = options.portHolder(port, corePid);
    if (!holder) return fail("port " + std::to_string(port), holder.error());
    if (*holder == platform::PortHolder::other) return std::unexpected(heldByAnother(port));
    if (*holder != platform::PortHolder::nobody &&
        portAnswers(asio::ip::address_v4::loopback(), port, options.portAttempt)) {
      if (*holder == platform::PortHolder::unknown) {
        logLine("[VPN] The system names no owner for port " + std::to_string(port) +
                "; it was free before the core started");
      }
      return {};
    }
    if (auto go = checkNotStopping(); !go) return go;
    options.pause(options.portRetry);
  }
  return fail("port " + std::to_string(port) + " not ready after " + durationText(timeout));
}

Result<void> VpnManager::waitForTunAdapter(const std::string& name, milliseconds timeout) {
  platform::ProcessSpec query;
  query.program = platform::systemTool("netsh");
  query.args = {"interface", "show", "interface", name};
  query.captureOutput = true;
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    auto result = options.runner->run(query);
    if (result && result->exitCode == 0 && result->output.find(name) != std::string::npos) {
      return {};
    }
    if (auto go = checkNotStopping(); !go) return go;
    options.pause(options.adapterRetry);
  }
  return fail("TUN adapter " + name + " not ready after " + durationText(timeout));
}

Result<std::string> VpnManager::getTunIfIndex(const std::string& name) {
  auto index = powershellOutput(*options.runner, "(Get-NetAdapter -Name '" + name +
                                                     "' -ErrorAction SilentlyContinue).ifIndex");
  if (index && index->empty()) return fail("adapter " + name + " not found");
  return index;
}

Result<void> VpnManager::startChild(const std::string& name, std::vector<std::string> args,
                                    std::unique_ptr<ProcessRunner::Child> VpnManager::*slot) {
  platform::ProcessSpec launch;
  launch.program = platform::utf8Text(binDir / (name + ".exe"));
  launch.args = std::move(args);
  launch.workingDir = binDir;
  launch.hideWindow = true;
  auto child = options.runner->start(launch);
  if (!child) return fail("start " + name, child.error());
  const int pid = (*child)->pid();
  {
    std::lock_guard lock(mu);
    // A repair told to quit must not leave a child behind that the tear-down has missed: it took
    // the children after the quit, so one stored before the quit is the tear-down's to end.
    if (repairCancelled()) {
      (void)(*child)->terminate();
      return fail("start " + name, Error(kRepairCancelled));
    }
    this->*slot = std::move(*child);
  }
  logLine("[VPN] " + name + " started (pid=" + std::to_string(pid) + ")");
  return {};
}

void VpnManager::endChild(std::unique_ptr<ProcessRunner::Child> VpnManager::*slot) {
  std::unique_ptr<ProcessRunner::Child> child;
  {
    std::lock_guard lock(mu);
    child = std::move(this->*slot);
  }
  if (child) (void)child->terminate();
}

Result<void> VpnManager::checkChildPrograms() const {
  for (const auto& path : {binDir, binDir / "quorlink.exe", binDir / "tun2socks.exe"}) {
    std::error_code ec;
    // A missing program is reported by its start, with the platform's words.
    if (path != binDir && !std::filesystem::exists(path, ec)) continue;
    if (auto safe = options.checkAdminOnly(path); !safe) {
      logLine("[VPN] Refusing to run programs from " + platform::utf8Text(binDir) + ": " +
              platform::utf8Text(path) + ": " + safe.error().message());
      return fail(platform::utf8Text(path) + " is not protected: " + safe.error().message());
    }
  }
  return {};
}

Result<void> VpnManager::checkNotStopping() const {
  std::lock_guard lock(mu);
  if (stopping) return fail(kServiceStopping);
  if (repairCancelled()) return fail(kRepairCancelled);
  return {};
}

Error VpnManager::stepFailed(std::string_view step, const Error& cause) const {
  // A failed step whose cause is the stop reads as the stop, not as the step's own failure.
  if (auto go = checkNotStopping(); !go) return go.error();
  return Error::wrap(step, cause);
}

Result<void> VpnManager::writeCoreConfig(const std::filesystem::path& path,
                                         const std::string& yaml) {
  if (auto written = platform::writePrivateFile(path, yaml); !written) {
    return fail("write config", written.error());
  }
  return {};
}

Result<void> VpnManager::endLeftoverChildren(int socksPort) {
  killProcess("quorlink");
  killProcess("tun2socks");
  options.pause(options.killPause);
  if (auto go = checkNotStopping(); !go) return go;
  // A listener already there is not the core, which has not started yet.
  if (auto free = portIsFree(socksPort); !free) {
    return std::unexpected(stepFailed("socks port", free.error()));
  }
  return {};
}

Result<void> VpnManager::startCore(const std::filesystem::path& configPath, int socksPort) {
  if (auto safe = checkChildPrograms(); !safe) return fail("start quorlink", safe.error());
  if (auto started =
          startChild("quorlink", {"-f", platform::utf8Text(configPath)}, &VpnManager::ssCmd);
      !started) {
    return started;
  }
  int corePid = 0;
  {
    std::lock_guard lock(mu);
    if (ssCmd) corePid = ssCmd->pid();
  }
  if (auto ready = waitForPort(socksPort, corePid, options.portTimeout); !ready) {
    return std::unexpected(stepFailed("socks port", ready.error()));
  }
  logLine("[VPN] SOCKS5 port ready");
  return checkNotStopping();
}

Result<void> VpnManager::startTun2socks(int socksPort) {
  if (auto started =
          startChild("tun2socks",
                     {"-device", "tun://" + std::string(kAdapterName), "-proxy",
                      "socks5://127.0.0.1:" + std::to_string(socksPort), "-loglevel", "error",
                      "-tcp-rcvbuf", "32768", "-tcp-sndbuf", "32768", "-mtu", "1400"},
                     &VpnManager::tun2socksCmd);
      !started) {
    return started;
  }
  if (auto ready = waitForTunAdapter(kAdapterName, options.adapterTimeout); !ready) {
    return std::unexpected(stepFailed("tun adapter", ready.error()));
  }
  logLine("[VPN] TUN adapter ready");
  return checkNotStopping();
}

Result<void> VpnManager::setAdapterAddress() {
  if (auto set = runCmd("netsh", {"interface", "ip", "set", "address", kAdapterName, "static",
                                  kTunAddress, "255.255.0.0"});
      !set) {
    return std::unexpected(stepFailed("set tun ip", set.error()));
  }
  return checkNotStopping();
}

Result<std::string> VpnManager::adapterIndex() {
  auto ifIndex = getTunIfIndex(kAdapterName);
  if (!ifIndex) return std::unexpected(stepFailed("get ifindex", ifIndex.error()));
  logLine("[VPN] TUN ifIndex=" + *ifIndex);
  // The traffic counters are asked of the adapter by its index.
  auto index = interfaceIndexOf(*ifIndex);
  std::lock_guard lock(mu);
  adapterIfIndex = index ? std::optional(*index) : std::nullopt;
  return ifIndex;
}

namespace {

// The proxy server's and the two resolvers' routes through the physical gateway.
std::vector<RouteAdd> hostRoutes(const std::string& ip, const std::string& gw) {
  return {
      {{"add", ip, "mask", "255.255.255.255", gw, "metric", "1"}, {ip, gw}},
      {{"add", kResolvers[0], "mask", "255.255.255.255", gw, "metric", "1"}, {gw}},
      {{"add", kResolvers[1], "mask", "255.255.255.255", gw, "metric", "1"}, {gw}},
  };
}

// The two halves of the IPv4 space into the adapter.
std::vector<RouteAdd> tunnelRoutes(const std::string& ifIndex) {
  return {
      {{"add", "0.0.0.0", "mask", "128.0.0.0", kTunAddress, "if", ifIndex, "metric", "1"}, {}},
      {{"add", "128.0.0.0", "mask", "128.0.0.0", kTunAddress, "if", ifIndex, "metric", "1"}, {}},
  };
}

}  // namespace

Result<void> VpnManager::addRoutes(const std::vector<RouteAdd>& routes) {
  for (const auto& route : routes) {
    if (auto go = checkNotStopping(); !go) return go;
    Result<void> added;
    for (const auto& address : route.addresses) {
      if (!isIPv4(address)) {
        added = fail("not an IPv4 address: \"" + clientText(address) + "\"");
        break;
      }
    }
    if (added) added = runCmd("route", route.args);
    if (!added) {
      logLine("[VPN] route " + listText(route.args) + ": " + added.error().message() +
              " (continuing)");
    }
  }
  return {};
}

// ---- Leak protection ----

void VpnManager::preferTunnelResolvers() {
  const std::string name = std::string("name=") + kAdapterName;
  const std::vector<std::vector<std::string>> commands = {
      {"interface", "ipv4", "set", "dnsservers", name, "source=static",
       std::string("address=") + kResolvers[0], "register=none", "validate=no"},
      {"interface", "ipv4", "add", "dnsservers", name, std::string("address=") + kResolvers[1],
       "index=2", "validate=no"},
      {"interface", "ipv4", "set", "interface", std::string("interface=") + kAdapterName,
       "metric=1"},
  };
  for (const auto& args : commands) {
    if (auto done = runCmd("netsh", args); !done) {
      logLine("[VPN] netsh " + listText(args) + ": " + done.error().message() + " (continuing)");
    }
  }
}

void VpnManager::blockIpv6() {
  // The mark goes first: a crash between the two must not leave routes nobody removes.
  if (auto marked = platform::writePrivateFile(binDir / kIpv6BlockMarker, ""); !marked) {
    logLine("[VPN] IPv6 block mark: " + marked.error().message());
  }
  {
    std::lock_guard lock(mu);
    ipv6Blocked = true;
  }
  for (const char* prefix : kIpv6Blocked) {
    const auto args = ipv6BlockRoute("add", prefix);
    if (auto added = runCmd("netsh", args); !added) {
      logLine("[VPN] netsh " + listText(args) + ": " + added.error().message() + " (continuing)");
    }
  }
  logLine("[VPN] IPv6 blocked");
}

void VpnManager::unblockIpv6() {
  for (const char* prefix : kIpv6Blocked) (void)runCmd("netsh", ipv6BlockRoute("delete", prefix));
  std::error_code ec;
  std::filesystem::remove(binDir / kIpv6BlockMarker, ec);
}

void VpnManager::RemoveLeftovers() {
  std::error_code ec;
  if (!std::filesystem::exists(binDir / kIpv6BlockMarker, ec)) return;
  logLine("[VPN] Removing the IPv6 block of an earlier run");
  unblockIpv6();
}

Result<void> VpnManager::openKillSwitch() {
  auto session = options.openFilters();
  if (!session) return std::unexpected(session.error());
  std::lock_guard lock(mu);
  filterSession = std::move(*session);
  return {};
}

Result<void> VpnManager::installFilters(const std::string& ifIndex, const std::string& ip,
                                        int port) {
  std::error_code ec;
  const auto server = asio::ip::make_address_v4(ip, ec);
  if (ec) return fail("the server address is not IPv4: \"" + clientText(ip) + "\"");
  const auto index = interfaceIndexOf(ifIndex);
  if (!index) return std::unexpected(index.error());
  auto luid = platform::interfaceLuid(*index);
  if (!luid) return std::unexpected(luid.error());
  KillSwitchPeers peers{.server = server.to_uint(),
                        .serverPort = static_cast<std::uint16_t>(port),
                        .adapterLuid = *luid,
                        .resolvers = {}};
  for (const char* resolver : kResolvers) {
    peers.resolvers.push_back(asio::ip::make_address_v4(resolver).to_uint());
  }
  const auto filters = killSwitchFilters(peers);
  std::shared_ptr<platform::FilterSession> session;
  {
    std::lock_guard lock(mu);
    session = filterSession;
  }
  if (!session) return checkNotStopping();
  if (auto replaced = session->replace(filters); !replaced) return replaced;
  logLine("[VPN] Kill switch on: " + std::to_string(filters.size()) + " filters");
  return checkNotStopping();
}

// The bring-up, step by step; each step fails with its own prefix and checks for the stop.
Result<void> VpnManager::doConnect(const nlohmann::json& config, const std::string& ip,
                                   const std::string& gw, TunnelProtection asked) {
  const int socksPort = socksPortOf(config);
  const auto configPath = binDir / kConfigFile;
  // Asked for and not to be had: nothing starts, nothing goes unprotected.
  if (asked.killSwitch) {
    if (auto opened = openKillSwitch(); !opened) return fail("kill switch", opened.error());
  }
  if (auto done = writeCoreConfig(configPath, ssConfigYaml(config)); !done) return done;
  if (auto done = endLeftoverChildren(socksPort); !done) return done;
  if (auto done = startCore(configPath, socksPort); !done) return done;
  if (auto done = startTun2socks(socksPort); !done) return done;
  if (auto done = setAdapterAddress(); !done) return done;
  if (asked.blockIpv6 || asked.killSwitch) preferTunnelResolvers();
  if (asked.blockIpv6) blockIpv6();
  auto ifIndex = adapterIndex();
  if (!ifIndex) return std::unexpected(ifIndex.error());
  // The filters are in force before the first route into the tunnel.
  if (asked.killSwitch) {
    if (auto on = installFilters(*ifIndex, ip, serverPortOf(config)); !on) {
      return std::unexpected(stepFailed("kill switch", on.error()));
    }
  }
  auto routes = hostRoutes(ip, gw);
  std::ranges::move(tunnelRoutes(*ifIndex), std::back_inserter(routes));
  if (auto added = addRoutes(routes); !added) return added;
  logLine("[VPN] Routes configured");
  return {};
}

// ---- Connect, disconnect and health watch ----

std::optional<std::string> VpnManager::refusalFor(const std::optional<TunnelUser>& by,
                                                  bool connecting) const {
  if (!by || by->admin) return std::nullopt;
  const bool present = options.atConsole(by->user, by->session);
  if (connecting && !present) return kNotAtConsole;
  if (!owner || owner->user == by->user) return std::nullopt;
  if (present && !options.atConsole(owner->user, owner->session)) return std::nullopt;
  return kNotPermitted;
}

Result<void> VpnManager::Connect(const nlohmann::json& config, const std::string& ip,
                                 const std::string& gw, const std::optional<TunnelUser>& by,
                                 TunnelProtection asked) {
  std::uint64_t accepted;
  {
    std::lock_guard lock(mu);
    if (stopping) return fail(kServiceStopping);
    if (auto refusal = refusalFor(by, true)) return fail(*refusal);
    if (state != kDisconnected) return fail("already " + state);
    owner = by;
    state = kConnecting;
    serverIP = ip;
    gateway = gw;
    corePort = socksPortOf(config);
    accepted = ++generation;
  }
  broadcastState(kConnecting, "");

  if (auto up = doConnect(config, ip, gw, asked); !up) {
    std::optional<TearDown> taken;
    {
      std::lock_guard lock(mu);
      // Torn down by a disconnect and followed by a newer bring-up: the fields are that one's.
      if (generation == accepted) taken = takeTunnel();
    }
    if (taken && cleanup(std::move(*taken))) broadcastState(kDisconnected, up.error().message());
    return up;
  }

  auto quit = std::make_shared<QuitSignal>();
  std::shared_ptr<QuitSignal> previous;
  {
    std::lock_guard lock(mu);
    state = kConnected;
    startAt = clock();
    // A disconnect during the bring-up has already emptied these; the routes just added are ours
    // again and the next tear-down must find their addresses to remove them.
    serverIP = ip;
    gateway = gw;
    corePort = socksPortOf(config);
    serverPort = serverPortOf(config);
    coreConfig = ssConfigYaml(config);
    protection = asked;
    owner = by;
    // The tunnel is claimed anew: a tear-down still running for this bring-up leaves it alone.
    ++generation;
    // Two bring-ups that both succeed (a disconnect let the second in) must not leave the first
    // watch running with nobody to stop it.
    previous = std::exchange(healthQuit, quit);
  }
  if (previous) previous->fire();
  broadcastState(kConnected, "");
  startHealthCheck(std::move(quit));
  return {};
}

Result<void> VpnManager::Disconnect(const std::optional<TunnelUser>& by) {
  TearDown taken;
  {
    std::lock_guard lock(mu);
    if (state == kDisconnected) return {};
    if (auto refusal = refusalFor(by, false)) return fail(*refusal);
    if (state == kDisconnecting) return {};
    state = kDisconnecting;
    taken = takeTunnel();
  }
  broadcastState(kDisconnecting, "");
  if (cleanup(std::move(taken))) broadcastState(kDisconnected, "");
  return {};
}

void VpnManager::SessionEnded(std::uint32_t session) {
  {
    std::lock_guard lock(mu);
    if (!owner || owner->session != session) return;
  }
  logLine("[VPN] The tunnel's owner logged off (session " + std::to_string(session) +
          "), disconnecting");
  (void)Disconnect();
}

void VpnManager::BeginStop() {
  std::lock_guard lock(mu);
  stopping = true;
}

Result<platform::InterfaceCounters> VpnManager::Stats() const {
  std::optional<std::uint32_t> index;
  {
    std::lock_guard lock(mu);
    if (state != kConnected) return fail("not connected");
    index = adapterIfIndex;
  }
  if (!index) return fail("the adapter's index is not known");
  return platform::interfaceCounters(*index);
}

void VpnManager::NetworkChanged() {
  networkChanged = true;
  std::lock_guard lock(mu);
  if (healthQuit) healthQuit->wake();
}

void VpnManager::startHealthCheck(std::shared_ptr<QuitSignal> quit) {
  std::lock_guard lock(healthThreadMu);
  if (healthThread.joinable()) healthThread.join();
  healthThread = std::thread([this, quit = std::move(quit)] {
    try {
      healthWatch(quit);
    } catch (const std::exception& e) {
      logLine(std::string("[VPN] Health watch failed: ") + e.what());
    }
  });
}

void VpnManager::healthWatch(const std::shared_ptr<QuitSignal>& quit) {
  bool healing = false;
  {
    std::lock_guard lock(mu);
    healing = protection.heal;
  }
  auto tick = steady_clock::now() + options.healthPeriod;
  auto wall = std::chrono::system_clock::now();
  int unreachable = 0;
  for (;;) {
    if (quit->waitUntil(std::min(tick, steady_clock::now() + options.childPoll))) return;
    const auto now = steady_clock::now();
    // The wall clock runs on while the machine sleeps: a jump of more than two ticks is a
    // resume, and the network found then may be another.
    const auto wallNow = std::chrono::system_clock::now();
    const bool resumed = wallNow - wall > 2 * options.healthPeriod;
    wall = wallNow;
    const bool ticked = now >= tick || resumed;
    // A periodic timer drops the ticks it could not deliver in time.
    while (tick <= now) tick += options.healthPeriod;
    const bool lookAtNetwork = networkChanged.exchange(false) || ticked;
    std::string trouble = checkTunnel(ticked, healing, unreachable);
    if (trouble.empty() && lookAtNetwork) {
      bool none = false;
      if (auto followed = followGateway(none); !followed) {
        logLine("[VPN] Default gateway: " + followed.error().message());
      } else if (none && healing) {
        trouble = "no default gateway";
      }
    }
    if (trouble.empty()) continue;
    // Told to stop while checking: the tunnel it watched is gone already, maybe replaced by a new
    // one that this watch must not tear down.
    if (quit->fired()) return;
    if (!healing) {
      logLine("[VPN] Health check failed, disconnecting");
      (void)Disconnect();
      return;
    }
    if (!heal(quit, trouble)) return;
    unreachable = 0;
    tick = steady_clock::now() + options.healthPeriod;
  }
}

std::string VpnManager::checkTunnel(bool ticked, bool healing, int& unreachable) {
  if (!ticked) return childrenRun() ? "" : "a child program ended";
  if (!isHealthy()) return "health check failed";
  if (!healing) return "";
  if (!socksAnswers()) return "the proxy core does not answer";
  if (serverAnswers()) {
    unreachable = 0;
    return "";
  }
  constexpr int kUnreachableTicks = 3;
  return ++unreachable < kUnreachableTicks ? "" : "server unreachable";
}

Result<void> VpnManager::followGateway(bool& none) {
  auto found = options.defaultGateway(*options.runner);
  if (!found) return std::unexpected(found.error());
  none = found->empty();
  std::string ip, current;
  std::uint64_t tunnel = 0;
  {
    std::lock_guard lock(mu);
    ip = serverIP;
    current = gateway;
    tunnel = generation;
  }
  if (none || *found == current) return {};
  if (!isIPv4(*found)) return fail("not an IPv4 address: \"" + clientText(*found) + "\"");
  logLine("[VPN] Default gateway now " + *found + " (was " + clientText(current) +
          "), moving the host routes");
  // Each route goes before it comes back through the new gateway; the halves into the adapter
  // stay, so nothing leaves outside the tunnel meanwhile.
  for (const auto& route : hostRoutes(ip, *found)) {
    const auto& host = route.args[1];
    if (!isIPv4(host)) continue;
    (void)runCmd("route", {"delete", host, "mask", "255.255.255.255"});
    if (auto go = checkNotStopping(); !go) return go;
    (void)addRoutes({route});
  }
  std::lock_guard lock(mu);
  if (generation == tunnel) gateway = *found;
  return {};
}

bool VpnManager::heal(const std::shared_ptr<QuitSignal>& quit, const std::string& why) {
  logLine("[VPN] " + why + ", reconnecting");
  RepairScope scope(*quit);
  static thread_local std::mt19937 random{std::random_device{}()};
  for (int attempt = 1;; ++attempt) {
    // No repair without a network to repair over: wait for a gateway.
    for (bool waiting = false;;) {
      bool none = false;
      auto followed = followGateway(none);
      if (!followed || !none) break;
      if (!waiting) {
        logLine("[VPN] No default gateway, waiting for network");
        if (!announceRepair(*quit, wire::kReasonWaitingForNetwork, attempt)) return false;
        waiting = true;
      }
      if (quit->waitUntil(steady_clock::now() + options.networkPoll)) return false;
    }
    if (!announceRepair(*quit, wire::kReasonReconnecting, attempt)) return false;
    auto repaired = repair();
    if (repaired && isHealthy() && socksAnswers() && serverAnswers()) return finishRepair(*quit);
    if (!checkNotStopping()) return false;
    logLine("[VPN] Reconnect attempt " + std::to_string(attempt) + " failed: " +
            (repaired ? std::string("the tunnel does not answer") : repaired.error().message()));
    const double jitter =
        options.jitter ? options.jitter() : std::uniform_real_distribution(0.8, 1.2)(random);
    if (quit->waitUntil(steady_clock::now() + healDelay(attempt, options.healLongest, jitter))) {
      return false;
    }
  }
}

Result<void> VpnManager::repair() {
  bool coreRuns = false, tunRuns = false;
  int port = 0;
  std::string yaml;
  TunnelProtection asked;
  std::string ip;
  int remotePort = 0;
  {
    std::lock_guard lock(mu);
    coreRuns = ssCmd && ssCmd->running();
    tunRuns = tun2socksCmd && tun2socksCmd->running();
    port = corePort;
    yaml = coreConfig;
    asked = protection;
    ip = serverIP;
    remotePort = serverPort;
  }
  if (!coreRuns || !socksAnswers()) {
    endChild(&VpnManager::ssCmd);
    // From memory: the file on disk is the one thing here that someone may have changed.
    const auto configPath = binDir / kConfigFile;
    if (auto done = writeCoreConfig(configPath, yaml); !done) return done;
    if (auto done = startCore(configPath, port); !done) return done;
  }
  if (!tunRuns) {
    endChild(&VpnManager::tun2socksCmd);
    if (auto done = startTun2socks(port); !done) return done;
    if (auto done = setAdapterAddress(); !done) return done;
    if (asked.blockIpv6 || asked.killSwitch) preferTunnelResolvers();
    // A new adapter has a new index: the halves of the address space follow it. Those of the
    // old one went with it, or the route tool finds them still there and says so. The kill
    // switch lets the new adapter through in place of the old one, in one step.
    auto ifIndex = adapterIndex();
    if (!ifIndex) return std::unexpected(ifIndex.error());
    if (asked.killSwitch) {
      if (auto on = installFilters(*ifIndex, ip, remotePort); !on) {
        return std::unexpected(stepFailed("kill switch", on.error()));
      }
    }
    if (auto added = addRoutes(tunnelRoutes(*ifIndex)); !added) return added;
  }
  return checkNotStopping();
}

bool VpnManager::announceRepair(const QuitSignal& quit, const std::string& reason, int attempt) {
  {
    std::lock_guard lock(mu);
    if (quit.fired() || stopping || (state != kConnected && state != kConnecting)) return false;
    state = kConnecting;
  }
  clients.Broadcast(StateEvent{kConnecting, 0, reason, attempt});
  return true;
}

bool VpnManager::finishRepair(const QuitSignal& quit) {
  {
    std::lock_guard lock(mu);
    if (quit.fired() || state != kConnecting) return false;
    // The time runs on from the first connect.
    state = kConnected;
  }
  logLine("[VPN] Reconnected");
  broadcastState(kConnected, "");
  return true;
}

bool VpnManager::socksAnswers() {
  int port = 0;
  {
    std::lock_guard lock(mu);
    port = corePort;
  }
  return portAnswers(asio::ip::address_v4::loopback(), port, options.portAttempt, kSocksGreeting,
                     kSocksChoice);
}

bool VpnManager::serverAnswers() {
  std::string ip;
  int port = 0;
  {
    std::lock_guard lock(mu);
    ip = serverIP;
    port = serverPort;
  }
  std::error_code ec;
  const auto address = asio::ip::make_address_v4(ip, ec);
  return !ec && portAnswers(address, port, options.serverAttempt);
}

bool VpnManager::childrenRun() {
  // The children this manager started, not any process that bears their image names: a user's
  // own "tun2socks.exe" must not keep a dead tunnel reported as connected.
  std::lock_guard lock(mu);
  return ssCmd && ssCmd->running() && tun2socksCmd && tun2socksCmd->running();
}

bool VpnManager::isHealthy() {
  if (!childrenRun()) return false;
  int port = 0, corePid = 0;
  {
    std::lock_guard lock(mu);
    port = corePort;
    if (ssCmd) corePid = ssCmd->pid();
  }
  // tun2socks hands the machine's traffic to whoever listens there: a second listener that came
  // after the bring-up's check ends the tunnel too.
  auto holder = options.portHolder(port, corePid);
  if (holder &&
      (*holder == platform::PortHolder::process || *holder == platform::PortHolder::unknown)) {
    return true;
  }
  logLine("[VPN] SOCKS port " + std::to_string(port) + ": " +
          (holder ? std::string("held by another program, not the proxy core")
                  : holder.error().message()));
  return false;
}

}  // namespace tessaril
