#include "vpn.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/platform/path_text.h"
#include "common/platform/system_paths.h"
#include "core_config.h"
#include "log.h"
#include "platform/private_file.h"

namespace tessaril {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kTunAddress = "198.18.0.1";
constexpr const char* kConfigFile = "ss-config.yaml";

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

// One connection attempt to 127.0.0.1:port, given up after `limit`.
bool portAnswers(int port, milliseconds limit) {
  if (port < 1 || port > 65535) return false;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::optional<std::error_code> result;
  socket.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                       [&](const std::error_code& ec) { result = ec; });
  io.run_for(limit);
  const bool connected = result.has_value() && !*result;
  std::error_code ignored;
  socket.close(ignored);
  // Lets a connect cut short by the close finish before the socket goes away.
  io.restart();
  io.run();
  return connected;
}

}  // namespace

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
    (void)runCmd("route", {"delete", "8.8.8.8", "mask", "255.255.255.255"});
    (void)runCmd("route", {"delete", "8.8.4.4", "mask", "255.255.255.255"});
  }

  std::unique_ptr<ProcessRunner::Child> child;
  {
    std::lock_guard lock(mu);
    child = std::move(tun2socksCmd);
  }
  if (child) (void)child->terminate();
  {
    std::lock_guard lock(mu);
    child = std::move(ssCmd);
  }
  if (child) (void)child->terminate();

  killProcess("tun2socks");
  killProcess("quorlink");

  std::lock_guard lock(mu);
  // A bring-up that succeeded meanwhile owns the fields now: its routes and its watch are not
  // the ones taken here, and the next tear-down must still find them.
  if (generation != taken.generation) return false;
  serverIP.clear();
  gateway.clear();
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
    if (*holder != platform::PortHolder::nobody && portAnswers(port, options.portAttempt)) {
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
  platform::ProcessSpec query;
  query.program = platform::systemPowershell();
  query.args = {"-NoProfile", "-Command",
                "(Get-NetAdapter -Name '" + name + "' -ErrorAction SilentlyContinue).ifIndex"};
  query.captureOutput = true;
  auto result = options.runner->run(query);
  if (!result) return std::unexpected(result.error());
  if (result->exitCode != 0) return fail("exit status " + std::to_string(result->exitCode));
  auto index = trimmed(result->output);
  if (index.empty()) return fail("adapter " + name + " not found");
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
    this->*slot = std::move(*child);
  }
  logLine("[VPN] " + name + " started (pid=" + std::to_string(pid) + ")");
  return {};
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
  return {};
}

Error VpnManager::stepFailed(std::string_view step, const Error& cause) const {
  // A failed step whose cause is the stop reads as the stop, not as the step's own failure.
  if (auto go = checkNotStopping(); !go) return go.error();
  return Error::wrap(step, cause);
}

Result<void> VpnManager::writeCoreConfig(const std::filesystem::path& path,
                                         const nlohmann::json& config) {
  if (auto written = platform::writePrivateFile(path, ssConfigYaml(config)); !written) {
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
  return ifIndex;
}

Result<void> VpnManager::addRoutes(const std::string& ip, const std::string& gw,
                                   const std::string& ifIndex) {
  struct Route {
    std::vector<std::string> args;
    std::vector<std::string> addresses;  // must be IPv4 before they reach the route tool
  };
  const Route routes[] = {
      {{"add", ip, "mask", "255.255.255.255", gw, "metric", "1"}, {ip, gw}},
      {{"add", "8.8.8.8", "mask", "255.255.255.255", gw, "metric", "1"}, {gw}},
      {{"add", "8.8.4.4", "mask", "255.255.255.255", gw, "metric", "1"}, {gw}},
      {{"add", "0.0.0.0", "mask", "128.0.0.0", kTunAddress, "if", ifIndex, "metric", "1"}, {}},
      {{"add", "128.0.0.0", "mask", "128.0.0.0", kTunAddress, "if", ifIndex, "metric", "1"}, {}},
  };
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
  logLine("[VPN] Routes configured");
  return {};
}

// The bring-up, step by step; each step fails with its own prefix and checks for the stop.
Result<void> VpnManager::doConnect(const nlohmann::json& config, const std::string& ip,
                                   const std::string& gw) {
  const int socksPort = socksPortOf(config);
  const auto configPath = binDir / kConfigFile;
  if (auto done = writeCoreConfig(configPath, config); !done) return done;
  if (auto done = endLeftoverChildren(socksPort); !done) return done;
  if (auto done = startCore(configPath, socksPort); !done) return done;
  if (auto done = startTun2socks(socksPort); !done) return done;
  if (auto done = setAdapterAddress(); !done) return done;
  auto ifIndex = adapterIndex();
  if (!ifIndex) return std::unexpected(ifIndex.error());
  return addRoutes(ip, gw, *ifIndex);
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
                                 const std::string& gw, const std::optional<TunnelUser>& by) {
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

  if (auto up = doConnect(config, ip, gw); !up) {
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
  auto tick = steady_clock::now() + options.healthPeriod;
  for (;;) {
    if (quit->waitUntil(std::min(tick, steady_clock::now() + options.childPoll))) return;
    const auto now = steady_clock::now();
    const bool ticked = now >= tick;
    // A periodic timer drops the ticks it could not deliver in time.
    while (tick <= now) tick += options.healthPeriod;
    if (ticked ? isHealthy() : childrenRun()) continue;
    // Told to stop while checking: the tunnel it watched is gone already, maybe replaced by a new
    // one that this watch must not tear down.
    if (quit->fired()) return;
    logLine("[VPN] Health check failed, disconnecting");
    (void)Disconnect();
    return;
  }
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
