// The Windows stand-ins have no real-traffic proxy core: that world runs on Linux only.
#include "shadowsocks_core.h"

namespace tessaril::sim {

std::string runShadowsocksCore(const std::filesystem::path&, const std::filesystem::path& config) {
  return config.string() + ": the real-traffic proxy core runs on Linux only";
}

}  // namespace tessaril::sim
