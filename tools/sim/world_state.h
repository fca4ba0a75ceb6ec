#pragma once

// The layout of a world directory, shared by the stand-ins and the test fixture:
//   calls.jsonl   one JSON line per stand-in call: {"tool": "route", "args": [...]}
//   script.json   how the stand-ins answer (README.md)
//   pids/         one file per running stand-in child: "<image>.<pid>" holding its identity
//   adapters/     one file per TUN adapter, named after it, holding its owner's identity
//   routes/       one file per route, "<destination> mask <mask>", holding the add command
//   routes6/      one file per IPv6 route, holding "<prefix> interface <index>"
//   filters.json  the filtering platform's filters in force (written by the service), if any

#include <filesystem>
#include <string>
#include <vector>

namespace tessaril::sim {

inline std::filesystem::path callsFile(const std::filesystem::path& world) {
  return world / "calls.jsonl";
}
inline std::filesystem::path scriptFile(const std::filesystem::path& world) {
  return world / "script.json";
}
inline std::filesystem::path pidDir(const std::filesystem::path& world) {
  return world / "pids";
}
inline std::filesystem::path adapterDir(const std::filesystem::path& world) {
  return world / "adapters";
}
inline std::filesystem::path routeDir(const std::filesystem::path& world) {
  return world / "routes";
}
inline std::filesystem::path route6Dir(const std::filesystem::path& world) {
  return world / "routes6";
}

std::string readText(const std::filesystem::path& file);

struct WorldProcess {
  std::string image;  // "quorlink.exe"
  std::string identity;
  int pid = 0;
};

// The world's processes that still run; records of ended ones are removed.
std::vector<WorldProcess> liveProcesses(const std::filesystem::path& world);
// Records the calling process under `image`.
void registerSelf(const std::filesystem::path& world, const std::string& image);
// Adapters whose owner still runs.
std::vector<std::string> liveAdapters(const std::filesystem::path& world);
// Ends every process recorded in the world.
void endAllProcesses(const std::filesystem::path& world);

}  // namespace tessaril::sim
