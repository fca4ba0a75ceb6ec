#include "world.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "sim_platform.h"
#include "world_state.h"

namespace tessaril::sim {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Links where the file system allows, copies where it does not.
void place(const fs::path& from, const fs::path& to, bool symbolic) {
  std::error_code ec;
  if (symbolic) {
    fs::create_symlink(from, to, ec);
  } else {
    fs::create_hard_link(from, to, ec);
  }
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// create_directory returns true only to the call that made the directory, so an existing name
// leads to another try and two worlds cannot share one.
fs::path makeWorldDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (;;) {
    auto dir =
        fs::temp_directory_path() / ("tessaril-world-" + std::to_string(random() % 1000000000));
    if (fs::create_directory(dir)) return dir;
  }
}

}  // namespace

std::string ToolCall::line() const {
  std::string s = tool;
  for (const auto& a : args) s += " " + a;
  return s;
}

SimWorld::Programs SimWorld::builtPrograms() {
  return {TESSARIL_SIM_SERVICE_PROGRAM, TESSARIL_SIM_STANDIN_PROGRAM};
}

SimWorld::SimWorld(Programs programs) : _programs(std::move(programs)), _dir(makeWorldDir()) {
  fs::create_directories(binDir());
  fs::create_directories(toolDir());
  // The service finds its directory through the resolved executable path: it must be a real
  // file in binDir, not a link to the build tree.
  if (!_programs.serviceInPlace) {
    place(_programs.service, binDir() / _programs.service.filename(), false);
  }
  for (const char* child : {"quorlink.exe", "tun2socks.exe"}) {
    place(_programs.standIns, binDir() / child, true);
  }
  for (const char* tool : {"route", "netsh", "tasklist", "taskkill", "powershell", "sc"}) {
    place(_programs.standIns, toolDir() / tool, true);
  }
  _saveScript();
}

// The service goes first so that it starts no further children while the rest are ended, and the
// directory last because endAllProcesses finds the processes through the records in it.
SimWorld::~SimWorld() {
  stopService();
  endAllProcesses();
  std::error_code ec;
  fs::remove_all(_dir, ec);
}

std::map<std::string, std::string> SimWorld::environment() const {
  auto env = currentEnvironment();
  std::map<std::string, std::string> out;
  const auto path = env.find("PATH");
  // The separator is added only before a non-empty PATH, since an empty entry at the end would
  // stand for the current directory on POSIX systems.
  out["PATH"] = toolDir().string() +
                (path != env.end() && !path->second.empty() ? kPathSeparator + path->second : "");
  out["TESSARIL_SIM_WORLD"] = _dir.string();
  return out;
}

void SimWorld::setScript(json script) {
  _script = std::move(script);
  _saveScript();
}

void SimWorld::addRule(const std::string& tool, const std::vector<std::string>& argsPrefix,
                       int code, const std::string& stdout) {
  _script["rules"].push_back(
      {{"tool", tool}, {"args", argsPrefix}, {"exit", code}, {"stdout", stdout}});
  _saveScript();
}

void SimWorld::setCoreListens(bool listens) {
  _script["quorlink"]["listen"] = listens;
  _saveScript();
}

void SimWorld::setAdapterAppears(bool appears) {
  _script["tun2socks"]["adapter"] = appears;
  _saveScript();
}

void SimWorld::setIfIndex(const std::string& text) {
  _script["ifIndex"] = text;
  _saveScript();
}

void SimWorld::removeProgram(const std::string& name) {
  fs::remove(binDir() / name);
}

void SimWorld::installProgram(const std::string& name, const fs::path& program) {
  // An old link must go first: creating a link over an existing name fails, and the copy that
  // place falls back on would write through the old link into the program it points to.
  removeProgram(name);
  place(program, binDir() / name, true);
}

void SimWorld::_saveScript() {
  // Replaced whole, so a stand-in starting meanwhile reads the old or the new script.
  const auto tmp = scriptFile(_dir).string() + ".tmp";
  // The temporary stream is flushed and closed at the end of this statement, so the rename moves a
  // complete file.
  std::ofstream(tmp) << _script.dump(2);
  fs::rename(tmp, scriptFile(_dir));
}

std::string SimWorld::startService(std::chrono::milliseconds timeout) {
  if (_servicePid > 0) return "the service runs already";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto env = currentEnvironment();
  for (const auto& [k, v] : environment()) env[k] = v;
  const auto program = binDir() / _programs.service.filename();
  const auto logFile = binDir() / "tessaril-svc.log";
  bool portWasBusy = false;
  for (;;) {
    std::error_code ec;
    // The log outlives a run, so only text past this offset belongs to the process about to start.
    // With 800 bytes from an earlier run and 950 now, the last 150 are looked at, and an old
    // listening line is not taken for a new one.
    const auto logStart = fs::exists(logFile) ? fs::file_size(logFile, ec) : 0;
    std::string error;
    _servicePid = startProcess(program, {"run"}, env, _dir / "service.out", error);
    if (_servicePid < 0) return error;
    for (;;) {
      // Looked at before the log is read, so the log of an ended service is complete.
      const bool ended = childEnded(_servicePid);
      const auto log = readText(logFile);
      const auto fresh = log.size() > logStart ? log.substr(logStart) : std::string();
      if (fresh.find("[Server] Listening on") != std::string::npos) return {};
      if (ended) {
        _servicePid = -1;
        if (fresh.find("Server failed: listen") == std::string::npos) {
          return "the service ended at start: " + fresh + readText(_dir / "service.out");
        }
        // Another program holds the control port for now: wait for it to let go.
        portWasBusy = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stopService();
        return "the service did not start listening in time: " + fresh;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return portWasBusy ? "another program held 127.0.0.1:23581 all the time" : "time-out";
    }
    std::this_thread::sleep_for(200ms);
  }
}

void SimWorld::stopService() {
  // The guard matters: 0 and -1 are no child, and to POSIX kill they mean whole groups of
  // processes.
  if (_servicePid > 0) endChild(_servicePid);
  _servicePid = -1;
}

std::string SimWorld::serviceLog() const {
  return readText(binDir() / "tessaril-svc.log");
}

std::size_t SimWorld::callCount() const {
  return calls().size();
}

std::vector<ToolCall> SimWorld::calls(std::size_t from) const {
  std::vector<ToolCall> out;
  std::istringstream in(readText(callsFile(_dir)));
  std::size_t index = 0;
  for (std::string l; std::getline(in, l); ++index) {
    if (index < from) continue;
    const auto j = json::parse(l, nullptr, false);
    if (j.is_discarded()) continue;
    out.push_back({j.value("tool", ""), j.value("args", std::vector<std::string>{})});
  }
  return out;
}

std::vector<std::string> SimWorld::runningImages() const {
  std::vector<std::string> out;
  for (const auto& p : liveProcesses(_dir)) out.push_back(p.image);
  return out;
}

std::vector<std::string> SimWorld::routes() const {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec a missing directory reads as an empty table instead of throwing. The order is the file
  // system's; only ipv6Routes sorts.
  for (const auto& e : fs::directory_iterator(routeDir(_dir), ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

std::vector<std::string> SimWorld::ipv6Routes() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(route6Dir(_dir), ec)) {
    // Read from the content, unlike routes(): a prefix such as 2000::/3 has a slash, which a file
    // name cannot hold.
    out.push_back(readText(e.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

nlohmann::json SimWorld::filters() const {
  const auto text = readText(_dir / "filters.json");
  if (text.empty()) return nlohmann::json::array();
  return nlohmann::json::parse(text, nullptr, false);
}

bool SimWorld::killImage(const std::string& image) {
  bool any = false;
  for (const auto& p : liveProcesses(_dir)) {
    // killProcess stands on the left so that the || cannot skip it once one process has been
    // ended.
    if (p.image == image) any = killProcess(p.identity) || any;
  }
  return any;
}

void SimWorld::endAllProcesses() {
  sim::endAllProcesses(_dir);
}

// ---- ControlClient ----

struct ControlClient::Impl {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  std::string buffer;
  bool ended = false;
  std::vector<json> events;
  std::size_t eventCursor = 0;  // events before it were returned by eventWith
  std::vector<json> responses;  // read while looking for another one

  // Runs the pending operation until it completes or `deadline` passes (then cancels it).
  void runUntil(std::chrono::steady_clock::time_point deadline) {
    // A context that ran out of work stays stopped, and run_until would return at once without
    // this.
    io.restart();
    io.run_until(deadline);
    if (!io.stopped()) {
      std::error_code ignored;
      // The handler refers to local variables of the caller. The cancelled operation must
      // therefore be run to its end here, or it would write to them after they are gone.
      socket.cancel(ignored);
      io.restart();
      io.run();
    }
  }

  std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        auto line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      // Checked only when no full line is buffered, so lines received before the connection ended
      // are still handed out.
      if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      char chunk[4096];
      std::size_t got = 0;
      std::error_code error;
      socket.async_read_some(asio::buffer(chunk), [&](const std::error_code& ec, std::size_t n) {
        error = ec;
        got = n;
      });
      runUntil(deadline);
      buffer.append(chunk, got);
      // An abort is the time-out's own cancel and leaves the connection usable; any other error,
      // the end of the stream included, is final.
      if (error && error != asio::error::operation_aborted) ended = true;
    }
  }

  json nextMessage(std::chrono::steady_clock::time_point deadline) {
    auto line = readLine(deadline);
    if (!line) return nullptr;
    auto j = json::parse(*line, nullptr, false);
    return j.is_discarded() ? json(*line) : j;
  }
};

ControlClient::ControlClient() : _impl(std::make_unique<Impl>()) {}
ControlClient::~ControlClient() = default;

bool ControlClient::connect(unsigned short port, std::chrono::milliseconds timeout) {
  std::error_code result = asio::error::timed_out;
  _impl->socket.async_connect({asio::ip::address_v4::loopback(), port},
                              [&](const std::error_code& ec) { result = ec; });
  _impl->runUntil(std::chrono::steady_clock::now() + timeout);
  return !result;
}

bool ControlClient::sendLine(const std::string& line) {
  std::error_code ec;
  asio::write(_impl->socket, asio::buffer(line + "\n"), ec);
  return !ec;
}

json ControlClient::next(std::chrono::milliseconds timeout) {
  // Bypasses the kept messages: what responseTo or eventWith set aside does not come back here,
  // and an event read here is not in takeEvents.
  return _impl->nextMessage(std::chrono::steady_clock::now() + timeout);
}

json ControlClient::responseTo(const std::string& id, std::chrono::milliseconds timeout) {
  auto& responses = _impl->responses;
  for (auto it = responses.begin(); it != responses.end(); ++it) {
    if (it->value("id", "") == id) {
      auto found = *it;
      responses.erase(it);
      return found;
    }
  }
  // One deadline for the whole search, so a stream of other messages cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto message = _impl->nextMessage(deadline);
    if (message.is_null()) return nullptr;
    if (!message.is_object()) continue;
    if (message.value("type", "") == "stateChanged") {
      // The cursor stays where it is, so a later eventWith still finds this event without reading
      // from the socket.
      _impl->events.push_back(message);
    } else if (message.value("id", "") == id) {
      return message;
    } else {
      responses.push_back(message);
    }
  }
}

json ControlClient::eventWith(const std::string& state, std::chrono::milliseconds timeout) {
  auto& events = _impl->events;
  while (_impl->eventCursor < events.size()) {
    // The cursor moves past each event looked at, matching or not. With connecting and connected
    // kept, asking for connected passes both, and asking for connecting afterwards waits for a new
    // one; takeEvents still returns both.
    const auto& e = events[_impl->eventCursor++];
    if (e.value("vpn_state", "") == state) return e;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto message = _impl->nextMessage(deadline);
    if (message.is_null()) return nullptr;
    if (!message.is_object()) continue;
    if (message.value("type", "") != "stateChanged") {
      _impl->responses.push_back(message);
      continue;
    }
    events.push_back(message);
    _impl->eventCursor = events.size();
    if (message.value("vpn_state", "") == state) return message;
  }
}

std::vector<json> ControlClient::takeEvents() {
  auto out = std::move(_impl->events);
  // A moved-from vector has no promised content, and a cursor left behind would skip the first
  // events of the new list.
  _impl->events.clear();
  _impl->eventCursor = 0;
  return out;
}

}  // namespace tessaril::sim
