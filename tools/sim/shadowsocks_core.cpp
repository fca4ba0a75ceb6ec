#include "shadowsocks_core.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tessaril::sim {

namespace fs = std::filesystem;

std::string readCoreSettings(const fs::path& config, CoreSettings& out) {
  try {
    const YAML::Node root = YAML::LoadFile(config.string());
    out.mixedPort = root["mixed-port"].as<int>(0);
    const YAML::Node proxies = root["proxies"];
    if (!proxies || !proxies.IsSequence() || proxies.size() != 1) {
      return config.string() + ": expected exactly one proxy";
    }
    const YAML::Node proxy = proxies[0];
    if (proxy["type"].as<std::string>("") != "ss") return config.string() + ": proxy is not ss";
    out.server = proxy["server"].as<std::string>("");
    out.port = proxy["port"].as<int>(0);
    out.cipher = proxy["cipher"].as<std::string>("");
    out.password = proxy["password"].as<std::string>("");
  } catch (const YAML::Exception& e) {
    return config.string() + ": " + e.what();
  }
  if (out.mixedPort <= 0 || out.server.empty() || out.port <= 0 || out.cipher.empty()) {
    return config.string() + ": incomplete proxy settings";
  }
  return {};
}

std::string runShadowsocksCore(const fs::path& world, const fs::path& config) {
  CoreSettings s;
  if (auto error = readCoreSettings(config, s); !error.empty()) return error;
  // Cipher names are case-insensitive for the product; ss-local knows them in lower case.
  std::transform(s.cipher.begin(), s.cipher.end(), s.cipher.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const nlohmann::json settings = {
      {"server", s.server},
      {"server_port", s.port},
      {"local_address", "127.0.0.1"},
      {"local_port", s.mixedPort},
      {"password", s.password},
      {"method", s.cipher},
      {"timeout", 30},
      {"mode", "tcp_only"},
  };
  std::error_code ec;
  fs::create_directories(world / "core", ec);
  const auto file = world / "core" / ("ss-local." + std::to_string(::getpid()) + ".json");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return file.string() + ": " + std::strerror(errno);
  const auto text = settings.dump();
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return file.string() + ": short write";

  const std::string program = "ss-local";
  const std::string flag = "-c";
  const std::string path = file.string();
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(flag.c_str()),
                        const_cast<char*>(path.c_str()), nullptr};
  ::execvp(program.c_str(), argv);
  return "ss-local: " + std::string(std::strerror(errno));
}

}  // namespace tessaril::sim
