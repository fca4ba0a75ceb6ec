/*
 * Filters messages against one level shared by the whole process and writes those that pass to
 * standard error.
 */
#include "log.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

namespace tessaril::forwarder {

namespace {

constexpr std::array<std::pair<std::string_view, LogLevel>, 5> kLevels{{
    {"debug", LogLevel::debug},
    {"info", LogLevel::info},
    {"warning", LogLevel::warning},
    {"error", LogLevel::error},
    {"silent", LogLevel::silent},
}};

// Until setLogLevel is called, only errors are written.
LogLevel threshold = LogLevel::error;

}  // namespace

std::optional<LogLevel> logLevelNamed(std::string_view word) {
  for (const auto& [name, level] : kLevels) {
    if (name == word) return level;
  }
  return std::nullopt;
}

void setLogLevel(LogLevel level) {
  threshold = level;
}

bool logs(LogLevel level) {
  // Relies on the enum's order from debug up to silent. With the threshold at silent no message
  // passes, since error ranks below it and silent itself is refused.
  return level != LogLevel::silent && level >= threshold;
}

void log(LogLevel level, std::string_view message) {
  if (!logs(level)) return;
  // Built whole so that prefix, text and line break go out in a single write.
  std::string line = "tun2socks: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tessaril::forwarder
