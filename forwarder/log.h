#pragma once

// The forwarder's diagnostics: one line per message on standard error, kept or dropped by the
// level given with "-loglevel". The service connects standard error to the null device; run by
// hand, the lines say what the forwarder does.

#include <optional>
#include <string_view>

namespace tessaril::forwarder {

enum class LogLevel { debug, info, warning, error, silent };

// The level a "-loglevel" word names ("debug", "info", "warning", "error", "silent").
std::optional<LogLevel> logLevelNamed(std::string_view word);

void setLogLevel(LogLevel level);
bool logs(LogLevel level);
// Writes "tun2socks: <message>" when `level` is at or above the set level.
void log(LogLevel level, std::string_view message);

}  // namespace tessaril::forwarder
