/*
 * Keeps the world's books as files that separate processes share. A process enters itself with
 * registerSelf; readers then test the identity stored in a record and do not go by its presence
 * alone, so a process that ended without clean-up drops out of the answers by itself.
 */
#include "world_state.h"

#include <fstream>
#include <system_error>

#include "sim_platform.h"

namespace tessaril::sim {

namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  char chunk[4096];
  // The last, partly filled read fails but still leaves bytes. For a 5000-byte file the first read
  // takes 4096, the second fails with 904 counted, and the third gets 0 and ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

std::vector<WorldProcess> liveProcesses(const fs::path& world) {
  std::vector<WorldProcess> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(pidDir(world), ec)) {
    const auto name = entry.path().filename().string();
    // The last dot is the one before the pid: quorlink.exe.412 gives the image quorlink.exe.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const auto identity = readText(entry.path());
    if (!isAlive(identity)) {
      fs::remove(entry.path(), ec);
      continue;
    }
    out.push_back({name.substr(0, dot), identity, pidOf(identity)});
  }
  return out;
}

void registerSelf(const fs::path& world, const std::string& image) {
  std::error_code ec;
  fs::create_directories(pidDir(world), ec);
  const auto identity = selfIdentity();
  const auto name = image + "." + std::to_string(pidOf(identity));
  // Written beside the directory and renamed into it, so a reader never meets an empty record
  // (liveProcesses would take it for an ended process and remove it).
  const auto staging = world / ("pid-record." + name);
  std::ofstream(staging) << identity;
  fs::rename(staging, pidDir(world) / name, ec);
}

std::vector<std::string> liveAdapters(const fs::path& world) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(adapterDir(world), ec)) {
    // Files of ended owners are passed over, not removed as in liveProcesses.
    if (isAlive(readText(entry.path()))) out.push_back(entry.path().filename().string());
  }
  return out;
}

void endAllProcesses(const fs::path& world) {
  for (const auto& p : liveProcesses(world)) killProcess(p.identity);
}

}  // namespace tessaril::sim
