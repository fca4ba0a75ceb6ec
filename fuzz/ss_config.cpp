// The proxy core's configuration written for a request's "config": whatever the object holds,
// exactly 23 lines, and a YAML reader gets back the port and the very texts that were asked for.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "core_config.h"
#include "require.h"

using tessaril::fuzz::require;

namespace {

std::string textOf(const nlohmann::json& config, const char* key) {
  if (!config.is_object() || !config.contains(key) || !config[key].is_string()) return {};
  return config[key].get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The config arrives as JSON inside a request line; the reader refuses what is not JSON.
  const auto config = nlohmann::json::parse(data, data + size, nullptr, false);
  if (config.is_discarded()) return 0;

  const std::string yaml = tessaril::ssConfigYaml(config);
  require(yaml.ends_with('\n') && std::ranges::count(yaml, '\n') == 23, "exactly 23 lines");

  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    require(false, "the configuration reads as YAML");
  }
  try {
    require(root["mixed-port"].as<int>() == tessaril::socksPortOf(config), "the SOCKS port");
    const YAML::Node proxy = root["proxies"][0];
    require(proxy["name"].as<std::string>() == "tessaril", "the proxy's name");
    (void)proxy["port"].as<std::int64_t>();
    require(proxy["server"].as<std::string>() == textOf(config, "server"), "the server read back");
    require(proxy["cipher"].as<std::string>() == textOf(config, "method"), "the cipher read back");
    require(proxy["password"].as<std::string>() == textOf(config, "password"),
            "the password read back");
    require(root["rules"][0].as<std::string>() == "MATCH,tessaril", "the one rule");
  } catch (const YAML::Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    require(false, "every member has the expected kind");
  }
  return 0;
}
