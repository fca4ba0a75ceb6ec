#pragma once

// What the tunnel manager writes and checks from a client's request: the proxy core's
// configuration file and the IPv4 addresses that may reach the route tool.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tessaril {

// The proxy core's SOCKS port when the request's "config" names none.
inline constexpr int kDefaultSocksPort = 10809;

// "1.2.3.4": four decimal numbers from 0 to 255 separated by dots. Leading zeros are refused,
// since some parsers read them as octal.
bool isIPv4(std::string_view text);

// The proxy core's configuration, "ss-config.yaml", for the request's "config" object.
std::string ssConfigYaml(const nlohmann::json& config);

// The SOCKS port a request's "config" asks for (10809 when absent or 0).
int socksPortOf(const nlohmann::json& config);

// The proxy server's port a request's "config" names (0 when absent).
int serverPortOf(const nlohmann::json& config);

}  // namespace tessaril
