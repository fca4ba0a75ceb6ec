// The stand-ins of the simulated Windows world, in one program that acts as the tool it is
// started as (route, netsh, tasklist, taskkill, powershell, sc, quorlink.exe, tun2socks.exe).
// Every call is recorded in the world's calls.jsonl; answers follow the real tools, unless the
// world's script.json says otherwise (README.md).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shadowsocks_core.h"
#include "sim_platform.h"
#include "world_state.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

namespace tessaril::sim {
namespace {

struct World {
  fs::path dir;
  json script;

  template <class T>
  T setting(const char* section, const char* key, T fallback) const {
    const auto s = script.find(section);
    if (s == script.end() || !s->is_object()) return fallback;
    const auto v = s->find(key);
    if (v == s->end()) return fallback;
    try {
      return v->get<T>();
    } catch (const json::exception&) {
      return fallback;
    }
  }
  std::string text(const char* key, std::string fallback) const {
    const auto v = script.find(key);
    return v != script.end() && v->is_string() ? v->get<std::string>() : fallback;
  }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool iequals(const std::string& a, const std::string& b) {
  return lower(a) == lower(b);
}

// Windows tools end their lines with CR LF.
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void line(const std::string& text) {
  say(text + "\r\n");
}

void record(const World& world, const std::string& tool, const Args& args) {
  const json call = {{"tool", tool}, {"args", args}};
  appendLine(callsFile(world.dir),
             call.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// A rule of the script that matches this call: it decides the answer on its own.
const json* matchingRule(const World& world, const std::string& tool, const Args& args) {
  const auto rules = world.script.find("rules");
  if (rules == world.script.end() || !rules->is_array()) return nullptr;
  for (const auto& rule : *rules) {
    if (!rule.is_object() || rule.value("tool", "") != tool) continue;
    const auto prefix = rule.value("args", json::array());
    if (!prefix.is_array() || prefix.size() > args.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < prefix.size() && matches; ++i) {
      matches = prefix[i].is_string() && prefix[i].get<std::string>() == args[i];
    }
    if (matches) return &rule;
  }
  return nullptr;
}

bool adapterPresent(const World& world, const std::string& name) {
  for (const auto& a : liveAdapters(world.dir)) {
    if (iequals(a, name)) return true;
  }
  return false;
}

bool looksLikeIPv4(const std::string& s) {
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// route add <dest> mask <mask> <gateway> [metric n] [if n] | route delete <dest> [mask <mask>] …
int route(const World& world, const Args& args) {
  if (args.size() < 2) {
    line("Manipulates network routing tables.");
    return 1;
  }
  const auto verb = lower(args[0]);
  const auto& dest = args[1];
  std::string mask = "255.255.255.255";
  if (args.size() >= 4 && iequals(args[2], "mask")) mask = args[3];
  for (const auto& address : {dest, mask}) {
    if (!looksLikeIPv4(address)) {
      line("route: bad destination address " + address);
      return 1;
    }
  }
  std::error_code ec;
  fs::create_directories(routeDir(world.dir), ec);
  const auto file = routeDir(world.dir) / (dest + " mask " + mask);
  if (verb == "add") {
    if (args.size() < 5 || !looksLikeIPv4(args[4])) {
      line("route: bad gateway address " + (args.size() >= 5 ? args[4] : std::string()));
      return 1;
    }
    if (fs::exists(file)) {
      line("The route addition failed: The object already exists.");
      return 1;
    }
    std::string command;
    for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
    std::ofstream(file) << command;
    line(" OK!");
    return 0;
  }
  if (verb == "delete") {
    if (!fs::remove(file, ec)) {
      line("The route deletion failed: Element not found.");
      return 1;
    }
    line(" OK!");
    return 0;
  }
  line("Manipulates network routing tables.");
  return 1;
}

// The value of netsh's "key=value" argument, the key's case ignored; empty when absent.
std::string keyword(const Args& args, const std::string& key) {
  for (const auto& a : args) {
    if (lower(a).starts_with(key + "=")) return a.substr(key.size() + 1);
  }
  return {};
}

// netsh interface ipv6 add|delete route prefix=<prefix> interface=<index> …
int ipv6Route(const World& world, const std::string& verb, const Args& args) {
  const auto prefix = keyword(args, "prefix");
  const auto index = keyword(args, "interface");
  if (prefix.find(':') == std::string::npos || prefix.find('/') == std::string::npos ||
      index.empty()) {
    line("The parameter is incorrect.");
    return 1;
  }
  // A file name that Windows takes too: no ':' or '/'.
  std::string name = prefix + " if " + index;
  std::replace(name.begin(), name.end(), ':', '-');
  std::replace(name.begin(), name.end(), '/', '_');
  std::error_code ec;
  fs::create_directories(route6Dir(world.dir), ec);
  const auto file = route6Dir(world.dir) / name;
  if (verb == "add") {
    if (fs::exists(file)) {
      line("The object already exists.");
      return 1;
    }
    std::ofstream(file) << prefix << " interface " << index;
  } else if (!fs::remove(file, ec)) {
    line("Element not found.");
    return 1;
  }
  line("Ok.");
  return 0;
}

// netsh interface show interface <name> | netsh interface ip set address <name> static … |
// netsh interface ipv4 set|add dnsservers name=<name> … | netsh interface ipv4 set interface
// interface=<name> metric=<n> | netsh interface ipv6 add|delete route …
int netsh(const World& world, const Args& args) {
  auto is = [&](std::initializer_list<const char*> words) {
    if (args.size() < words.size()) return false;
    std::size_t i = 0;
    for (const char* w : words) {
      if (!iequals(args[i++], w)) return false;
    }
    return true;
  };
  if (is({"interface", "ipv6", "add", "route"})) return ipv6Route(world, "add", args);
  if (is({"interface", "ipv6", "delete", "route"})) return ipv6Route(world, "delete", args);
  const bool dns = is({"interface", "ipv4", "set", "dnsservers"}) ||
                   is({"interface", "ipv4", "add", "dnsservers"});
  if (dns || is({"interface", "ipv4", "set", "interface"})) {
    if (!adapterPresent(world, keyword(args, dns ? "name" : "interface"))) {
      line("The filename, directory name, or volume label syntax is incorrect.");
      return 1;
    }
    line("Ok.");
    return 0;
  }
  if (is({"interface", "show", "interface"}) && args.size() >= 4) {
    auto name = args[3];
    if (lower(name).starts_with("name=")) name = name.substr(5);
    if (!adapterPresent(world, name)) {
      line("An interface with this name is not registered with the router.");
      return 1;
    }
    line(name);
    line("   Type:                 Dedicated");
    line("   Administrative state: Enabled");
    line("   Connect state:        Connected");
    return 0;
  }
  if (is({"interface", "ip", "set", "address"}) && args.size() >= 5) {
    if (!adapterPresent(world, args[4])) {
      line("The filename, directory name, or volume label syntax is incorrect.");
      return 1;
    }
    return 0;
  }
  std::string command;
  for (const auto& a : args) command += " " + a;
  line("The following command was not found:" + command + ".");
  return 1;
}

// The text of a -EncodedCommand argument: base64 of UTF-16LE (characters of the BMP only).
std::string decodeScript(const std::string& encoded) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (const char c : encoded) {
    const auto value = alphabet.find(c);
    if (value == std::string::npos) continue;  // padding
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  std::string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned unit =
        static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit < 0x80) {
      text.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
      text.push_back(static_cast<char>(0xc0 | (unit >> 6)));
      text.push_back(static_cast<char>(0x80 | (unit & 0x3f)));
    } else {
      text.push_back(static_cast<char>(0xe0 | (unit >> 12)));
      text.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3f)));
      text.push_back(static_cast<char>(0x80 | (unit & 0x3f)));
    }
  }
  return text;
}

// An elevated script (the world grants every elevation): its lines `& '<program>' <word>…` run
// one after the other (a bare program name through the search path, as the world's "sc");
// other lines (loops of cmdlets) are skipped.
void runElevatedScript(const std::string& script) {
  std::istringstream lines(script);
  for (std::string text; std::getline(lines, text);) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::string program;
    std::istringstream rest;
    if (text.starts_with("& '")) {
      const auto end = text.find('\'', 3);
      if (end == std::string::npos) continue;
      program = text.substr(3, end - 3);
      rest.str(text.substr(end + 1));
    } else {
      continue;
    }
    Args words;
    for (std::string word; rest >> word;) words.push_back(word);
    std::fflush(stdout);
    runProgram(program, words);
  }
}

// powershell -NoProfile -Command "<command>": Get-NetAdapter's ifIndex, Get-NetRoute's default
// gateway, and Start-Process … -EncodedCommand … -Verb RunAs -Wait, whose script runs at once;
// anything else runs as a no-op.
int powershell(const World& world, const Args& args) {
  std::string command;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (iequals(args[i], "-Command")) command = args[i + 1];
  }
  const std::string encoded = "'-EncodedCommand','";
  if (command.starts_with("Start-Process ") && command.find("-Verb RunAs") != std::string::npos &&
      command.find(encoded) != std::string::npos) {
    const auto begin = command.find(encoded) + encoded.size();
    runElevatedScript(decodeScript(command.substr(begin, command.find('\'', begin) - begin)));
    return 0;
  }
  const std::string adapterQuery = "(Get-NetAdapter -Name '";
  if (command.starts_with(adapterQuery)) {
    const auto end = command.find('\'', adapterQuery.size());
    const auto name = command.substr(adapterQuery.size(), end - adapterQuery.size());
    // -ErrorAction SilentlyContinue: an absent adapter prints nothing and succeeds.
    if (adapterPresent(world, name)) line(world.text("ifIndex", "17"));
    return 0;
  }
  if (command.find("Get-NetRoute") != std::string::npos) {
    line(world.text("gateway", "192.168.1.1"));
    return 0;
  }
  return 0;
}

std::string imageFilter(const Args& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (iequals(args[i], "/FI")) {
      const std::string prefix = "imagename eq ";
      if (lower(args[i + 1]).starts_with(prefix)) return args[i + 1].substr(prefix.size());
    }
  }
  return {};
}

// tasklist [/FI "IMAGENAME eq <image>"] [/NH]
int tasklist(const World& world, const Args& args) {
  const auto filter = imageFilter(args);
  const bool header =
      std::none_of(args.begin(), args.end(), [](const auto& a) { return iequals(a, "/NH"); });
  std::vector<WorldProcess> shown;
  for (const auto& p : liveProcesses(world.dir)) {
    if (filter.empty() || iequals(p.image, filter)) shown.push_back(p);
  }
  if (shown.empty()) {
    line("INFO: No tasks are running which match the specified criteria.");
    return 0;
  }
  line("");
  if (header) {
    line("Image Name                     PID Session Name        Session#    Mem Usage");
    line("========================= ======== ================ =========== ============");
  }
  for (const auto& p : shown) {
    char row[128];
    std::snprintf(row, sizeof row, "%-25s %8d %-16s %11d %10s K", p.image.c_str(), p.pid,
                  "Services", 0, "4,096");
    line(row);
  }
  return 0;
}

// taskkill /F /IM <image> | taskkill /F /PID <pid>: only processes recorded in this world.
int taskkill(const World& world, const Args& args) {
  std::string image, pid;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (iequals(args[i], "/IM")) image = args[i + 1];
    if (iequals(args[i], "/PID")) pid = args[i + 1];
  }
  bool any = false;
  for (const auto& p : liveProcesses(world.dir)) {
    const bool match = !image.empty() ? iequals(p.image, image) : std::to_string(p.pid) == pid;
    if (match && killProcess(p.identity)) {
      line("SUCCESS: The process \"" + p.image + "\" with PID " + std::to_string(p.pid) +
           " has been terminated.");
      any = true;
    }
  }
  if (!any) {
    line("ERROR: The process \"" + (image.empty() ? pid : image) + "\" not found.");
    return 128;
  }
  return 0;
}

void pauseFor(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// quorlink.exe -f <config>: accepts on the config's "mixed-port" until it is ended.
int quorlink(const World& world, const Args& args) {
  registerSelf(world.dir, "quorlink.exe");
  std::string config;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-f") config = args[i + 1];
  }
  int port = 0;
  std::istringstream in(readText(config));
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("mixed-port: ")) port = std::atoi(l.c_str() + 12);
  }
  if (port == 0) {
    std::cerr << "quorlink: no mixed-port in " << config << "\n";
    return 1;
  }
  // The real-traffic world: the product's own core carries everything (shadowsocks_core.cpp).
  if (world.setting("quorlink", "shadowsocks", false)) {
    std::cerr << "quorlink: "
              << runShadowsocksCore(world.setting<std::string>("quorlink", "program", ""), config)
              << "\n";
    return 1;
  }
  if (!world.setting("quorlink", "listen", true)) waitForever();
  pauseFor(world.setting("quorlink", "listenAfterMs", 0));
  std::cerr << "quorlink: " << serveForever(port) << "\n";
  return 1;
}

// tun2socks.exe -device tun://<name> …: owns the adapter <name> until it is ended.
int tun2socks(const World& world, const Args& args) {
  registerSelf(world.dir, "tun2socks.exe");
  std::string device;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-device") device = args[i + 1];
  }
  const std::string scheme = "tun://";
  if (!device.starts_with(scheme) || device.size() == scheme.size()) {
    std::cerr << "tun2socks: bad device \"" << device << "\"\n";
    return 1;
  }
  if (world.setting("tun2socks", "adapter", true)) {
    pauseFor(world.setting("tun2socks", "adapterAfterMs", 0));
    std::error_code ec;
    fs::create_directories(adapterDir(world.dir), ec);
    std::ofstream(adapterDir(world.dir) / device.substr(scheme.size())) << selfIdentity();
  }
  waitForever();
}

}  // namespace
}  // namespace tessaril::sim

int main(int argc, char** argv) {
  using namespace tessaril::sim;
  auto tool = lower(fs::path(argc > 0 ? argv[0] : "").filename().string());
  if (tool.ends_with(".exe")) tool.resize(tool.size() - 4);
  const Args args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // A Windows service, and so every child it starts, gets the system's environment rather than
  // the test's: there the world is named by a file beside the stand-in instead.
  std::string worldDir;
  if (const char* fromEnv = std::getenv("TESSARIL_SIM_WORLD")) worldDir = fromEnv;
  if (worldDir.empty()) {
    worldDir = readText(ownProgram().parent_path() / "sim-world.txt");
    while (!worldDir.empty() && std::isspace(static_cast<unsigned char>(worldDir.back()))) {
      worldDir.pop_back();
    }
  }
  if (worldDir.empty()) {
    std::cerr << tool << ": TESSARIL_SIM_WORLD is not set and no sim-world.txt lies beside it\n";
    return 1;
  }
  World world{worldDir, json::object()};
  const auto scriptText = readText(scriptFile(world.dir));
  if (!scriptText.empty()) {
    world.script = json::parse(scriptText, nullptr, false);
    if (world.script.is_discarded()) {
      std::cerr << tool << ": bad " << scriptFile(world.dir) << "\n";
      return 1;
    }
  }
  record(world, tool, args);

  if (const json* rule = matchingRule(world, tool, args)) {
    say(rule->value("stdout", ""));
    std::fflush(stdout);
    return rule->value("exit", 0);
  }
  if (tool == "route") return route(world, args);
  if (tool == "netsh") return netsh(world, args);
  if (tool == "powershell") return powershell(world, args);
  if (tool == "tasklist") return tasklist(world, args);
  if (tool == "taskkill") return taskkill(world, args);
  if (tool == "quorlink") return quorlink(world, args);
  if (tool == "tun2socks") return tun2socks(world, args);
  if (tool == "sc") return 0;  // recorded only; scripted answers come from rules
  std::cerr << tool << ": not a stand-in of the simulated world\n";
  return 1;
}
