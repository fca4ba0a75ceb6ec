/*
 * Turns a request's loosely typed JSON into port numbers and the proxy core's YAML, and checks
 * IPv4 text. Fields are read through two helpers that replace a missing or wrongly typed value
 * with a default, so such a request still yields a complete file. Ports out of range are not
 * rejected here.
 */
#include "core_config.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/yaml_scalar.h"

namespace tessaril {

namespace {

// A JSON number cut toward zero; `fallback` for anything else. Values beyond the integer range
// are clamped rather than cast, which would be undefined.
std::int64_t integerOr(const nlohmann::json& config, const char* key, std::int64_t fallback) {
  if (!config.is_object()) return fallback;
  const auto it = config.find(key);
  if (it == config.end() || !it->is_number()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  const double d = std::trunc(it->get<double>());
  if (std::isnan(d)) return fallback;
  // A little below 2^63 (about 9.223e18), the first value the cast could not hold; anything from
  // this limit on takes the integer type's end value instead.
  constexpr double kLimit = 9.2e18;
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string textOr(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return {};
  const auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Takes off one part per round, up to the next dot or the end. "1.2.3." fails on the empty part
// after its last dot, "1.2.3" on the final count.
bool isIPv4(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    // Three digits at most keep `value` at 999 or less, so it cannot overflow before the range
    // check.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

int socksPortOf(const nlohmann::json& config) {
  const auto port = integerOr(config, "socks_port", kDefaultSocksPort);
  if (port == 0) return kDefaultSocksPort;
  // Out of every port's range either way; clamped so it stays an int.
  return static_cast<int>(std::clamp<std::int64_t>(port, -1, 1 << 20));
}

// Unlike the SOCKS port, 0 is not replaced by a default. 70000 stays 70000 and 5000000 becomes
// 1048576, both still recognisable as invalid.
int serverPortOf(const nlohmann::json& config) {
  return static_cast<int>(std::clamp<std::int64_t>(integerOr(config, "port", 0), -1, 1 << 20));
}

std::string ssConfigYaml(const nlohmann::json& config) {
  std::string y;
  y += "mixed-port: " + std::to_string(socksPortOf(config)) + "\n";
  y += "allow-lan: false\n";
  y += "mode: rule\n";
  y += "log-level: error\n";
  y += "geodata-mode: false\n";
  y += "geo-auto-update: false\n";
  y += "tcp-concurrent: false\n";
  y += "\n";
  y += "profile:\n";
  y += "  store-selected: false\n";
  y += "  store-fake-ip: false\n";
  y += "\n";
  y += "proxies:\n";
  y += "  - name: tessaril\n";
  y += "    type: ss\n";
  // Request text is quoted because a bare line feed or colon in it could start another key.
  y += "    server: " + yamlQuoted(textOr(config, "server")) + "\n";
  y += "    port: " + std::to_string(integerOr(config, "port", 0)) + "\n";
  y += "    cipher: " + yamlQuoted(textOr(config, "method")) + "\n";
  y += "    password: " + yamlQuoted(textOr(config, "password")) + "\n";
  y += "    timeout: 30\n";
  y += "\n";
  y += "rules:\n";
  // The rule's target must repeat the name of the proxy entry above.
  y += "  - MATCH,tessaril\n";
  return y;
}

}  // namespace tessaril
