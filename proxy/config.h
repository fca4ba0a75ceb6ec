#pragma once

// The proxy core's configuration: what it reads of the file the service writes ("ss-config.yaml":
// "mixed-port" and the one proxy's "server", "port", "cipher", "password", "timeout"). Every other
// line of the file is accepted and ignored.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/core_exit.h"

namespace tessaril::proxy {

struct ProxyConfig {
  int mixedPort = 0;
  std::string server;
  int port = 0;
  std::string cipher;  // as written; looked up without regard to letter case
  std::string password;
  int timeoutSeconds = 30;
};

// Why the core cannot serve: the exit code's kind and the details for its one line on standard
// error ("line 16: a quoted text without its closing \"").
struct CoreFailure {
  CoreExit kind;
  std::string detail;
};

// Reads the file's text: `key: value` lines, two spaces of indentation per level, the proxies as
// a sequence of mappings, double-quoted or plain scalars, blank lines and comments.
std::expected<ProxyConfig, CoreFailure> parseProxyConfig(std::string_view text);

// Reads and parses the file; a file that cannot be read is `configUnreadable`.
std::expected<ProxyConfig, CoreFailure> readProxyConfig(const std::filesystem::path& file);

}  // namespace tessaril::proxy
