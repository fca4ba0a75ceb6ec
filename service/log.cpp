#include "log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "platform/filesystem.h"

namespace tessaril {

namespace {

std::mutex logMu;
std::optional<platform::FileHandle> logFile;  // guarded by logMu; standard error when empty

std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void logLine(std::string_view message, std::source_location where) {
  std::string tail;
  tail.reserve(message.size() + 48);
  tail += baseName(where.file_name());
  tail += ':';
  tail += std::to_string(where.line());
  tail += ": ";
  if (message.ends_with('\n')) message.remove_suffix(1);
  // One call, one line: a line break inside the message (a client's text, a system message) is
  // written as an escape, so nobody can start a line of their own in the log.
  for (char c : message) {
    if (c == '\n') {
      tail += "\\n";
    } else if (c == '\r') {
      tail += "\\r";
    } else {
      tail += c;
    }
  }
  tail += '\n';

  // The time is read under the lock too, so lines of different threads reach the log in the
  // order of their time stamps; std::localtime's shared buffer is safe under it as well.
  std::lock_guard lock(logMu);
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", std::localtime(&now));
  platform::writeAll(logFile.value_or(platform::standardError()), std::string(stamp, n) + tail);
}

bool openLogFile(const std::filesystem::path& path) {
  auto file = platform::openForAppend(path);
  if (!file) return false;
  std::lock_guard lock(logMu);
  if (logFile) platform::closeFile(*logFile);
  logFile = *file;
  return true;
}

void closeLogFile() {
  std::lock_guard lock(logMu);
  if (logFile) platform::closeFile(*logFile);
  logFile.reset();
}

}  // namespace tessaril
