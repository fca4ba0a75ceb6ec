/*
 * Replaces the calling process with the proxy core, started as "core -f config", so the function
 * returns only on failure, with text that says why.
 */
#include "shadowsocks_core.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaril::sim {

namespace fs = std::filesystem;

std::string runShadowsocksCore(const fs::path& core, const fs::path& config) {
  if (core.empty()) return "the world names no proxy core to run";
  const std::string program = core.string();
  const std::string flag = "-f";
  const std::string path = config.string();
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(flag.c_str()),
                        const_cast<char*>(path.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  // errno still holds execv's reason here.
  return program + ": " + std::strerror(errno);
}

}  // namespace tessaril::sim
