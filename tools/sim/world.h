#pragma once

// The simulated world as tests and benchmarks drive it: its directory and stand-ins, the service
// in it, and a control client.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/control_protocol.h"

namespace tessaril::sim {

// One call of a stand-in, as it was recorded.
struct ToolCall {
  std::string tool;  // "route", "netsh", …, "quorlink", "tun2socks" (no ".exe")
  std::vector<std::string> args;
  // "route add 1.2.3.4 …": the words joined by single spaces, for readable test expectations.
  std::string line() const;
  bool operator==(const ToolCall&) const = default;
};

// A simulated Windows machine in a temporary directory: the stand-in tools first on the search
// path (toolDir), a copy of the service program with the two stand-in children beside it (binDir),
// and the record of everything the stand-ins were asked. Owns the service it starts and every
// process recorded in the world; the destructor ends them all and removes the directory.
class SimWorld {
 public:
  struct Programs {
    std::filesystem::path service;   // the built tessaril-svc
    std::filesystem::path standIns;  // the built multi-call stand-in program
    // Run the service where it lies (an installed layout): its folder is binDir and receives the
    // two stand-in children, as a Windows user puts the real ones there.
    bool serviceInPlace = false;
  };
  // The programs of this build.
  static Programs builtPrograms();

  explicit SimWorld(Programs programs = builtPrograms());
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;
  ~SimWorld();

  const std::filesystem::path& dir() const { return _dir; }
  // The service's program directory: tessaril-svc, quorlink.exe, tun2socks.exe, ss-config.yaml,
  // tessaril-svc.log.
  std::filesystem::path binDir() const {
    return _programs.serviceInPlace ? _programs.service.parent_path() : _dir / "svc";
  }
  std::filesystem::path toolDir() const { return _dir / "tools"; }
  // What a program must have in its environment to live in this world: PATH with the stand-ins
  // first and TESSARIL_SIM_WORLD.
  std::map<std::string, std::string> environment() const;

  // ---- How the stand-ins answer (README.md) ----
  const nlohmann::json& script() const { return _script; }
  void setScript(nlohmann::json script);
  // Calls of `tool` whose arguments start with `argsPrefix` print `stdout` and exit with `code`.
  void addRule(const std::string& tool, const std::vector<std::string>& argsPrefix, int code,
               const std::string& stdout = "");
  void setCoreListens(bool listens);
  void setAdapterAppears(bool appears);
  void setIfIndex(const std::string& text);
  // Removes a program from binDir ("quorlink.exe"), as if it had never been installed.
  void removeProgram(const std::string& name);
  // Puts `program` into binDir as `name`, in place of the stand-in: a proxy core that carries
  // real traffic, for example. It finds the world through TESSARIL_SIM_WORLD if it needs to.
  void installProgram(const std::string& name, const std::filesystem::path& program);

  // ---- The service ----
  // Starts `tessaril-svc run` from binDir in this world and waits until it listens. While
  // another program holds the control port, tries again until `timeout`. Returns an error text,
  // empty on success.
  std::string startService(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Ends the service at once, as an interrupt does (no tear-down). Its children stay.
  void stopService();
  int servicePid() const { return _servicePid; }
  std::string serviceLog() const;

  // ---- What happened ----
  std::size_t callCount() const;
  std::vector<ToolCall> calls(std::size_t from = 0) const;
  // Images ("quorlink.exe") of the world's processes that run.
  std::vector<std::string> runningImages() const;
  // "<destination> mask <mask>" of every route in the table.
  std::vector<std::string> routes() const;
  // "<prefix> interface <index>" of every IPv6 route added through netsh.
  std::vector<std::string> ipv6Routes() const;
  // The filtering platform's filters in force, as the service recorded them: an array.
  nlohmann::json filters() const;
  // Ends the world's processes with this image from outside; false when none ran.
  bool killImage(const std::string& image);
  // Ends every process recorded in the world (the children of the service included).
  void endAllProcesses();

 private:
  void _saveScript();

  Programs _programs;
  std::filesystem::path _dir;
  nlohmann::json _script = nlohmann::json::object();
  int _servicePid = -1;
};

// A control client on a blocking loopback connection, reading JSON lines with time-outs.
class ControlClient {
 public:
  ControlClient();
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  bool connect(unsigned short port = kControlPort,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool sendLine(const std::string& line);  // the line feed is added
  bool send(const nlohmann::json& request) { return sendLine(request.dump()); }

  // The next line received, parsed (a line that is not JSON comes as a string), or null when
  // nothing came in time or the connection ended.
  nlohmann::json next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads on until the response with this "id"; the events read meanwhile are kept.
  nlohmann::json responseTo(const std::string& id,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads on until an event with this "vpn_state"; returns it (null on time-out).
  nlohmann::json eventWith(const std::string& state,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The events seen so far (kept by responseTo and eventWith), in order; clears them.
  std::vector<nlohmann::json> takeEvents();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace tessaril::sim
