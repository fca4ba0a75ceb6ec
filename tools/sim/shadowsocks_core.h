#pragma once

// The proxy core of the real-traffic world: what the service wrote into "ss-config.yaml" becomes
// a Shadowsocks client (ss-local) on 127.0.0.1 at the file's "mixed-port".

#include <filesystem>
#include <string>

namespace tessaril::sim {

// The ss-local settings read from the proxy core's YAML configuration.
struct CoreSettings {
  int mixedPort = 0;
  std::string server;
  int port = 0;
  std::string cipher;
  std::string password;
};

// Reads the file with a YAML parser; an error text (empty on success) tells what is missing.
std::string readCoreSettings(const std::filesystem::path& config, CoreSettings& out);

// Writes ss-local's JSON configuration (mode 0600: it holds the password) into the world and
// replaces this process with ss-local, keeping its process identity, so the world's records of
// "quorlink.exe" name the process that carries the traffic and ending it ends ss-local.
// Returns only on failure, with the reason.
std::string runShadowsocksCore(const std::filesystem::path& world,
                               const std::filesystem::path& config);

}  // namespace tessaril::sim
