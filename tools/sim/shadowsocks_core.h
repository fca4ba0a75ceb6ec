#pragma once

// The proxy core of the real-traffic world: the stand-in "quorlink.exe" becomes the product's own
// core, given the file the service wrote.

#include <filesystem>
#include <string>

namespace tessaril::sim {

// Replaces this process with the proxy core `core` started as the service starts it ("-f" and
// `config`), keeping its process identity, so the world's records of "quorlink.exe" name the
// process that carries the traffic and ending it ends the core. Returns only on failure, with the
// reason.
std::string runShadowsocksCore(const std::filesystem::path& core,
                               const std::filesystem::path& config);

}  // namespace tessaril::sim
