#include "log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "platform/filesystem.h"

namespace tessaril {

namespace {

constexpr std::size_t kClientTextBytes = 64;

std::mutex logMu;
// Guarded by logMu: the file (standard error when empty), its path and its size so far.
std::optional<platform::FileHandle> logFile;
std::filesystem::path logPath;
std::uintmax_t logBytes = 0;

// With logMu held: the full file moves aside to ".1" and a new one is begun. When the new one
// cannot be opened the log goes on in the old file under its new name.
void rotate() {
  std::error_code ignored;
  auto aside = logPath;
  aside += ".1";
  platform::closeFile(*logFile);
  logFile.reset();
  std::filesystem::remove(aside, ignored);
  std::filesystem::rename(logPath, aside, ignored);
  auto file = platform::openForAppend(logPath);
  if (!file) file = platform::openForAppend(aside);
  if (file) logFile = *file;
  logBytes = 0;
}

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
  if (!logFile) return;
  logBytes += n + tail.size();
  if (logBytes >= kLogRotateBytes) rotate();
}

std::string clientText(std::string_view text) {
  if (text.size() <= kClientTextBytes) return std::string(text);
  std::size_t cut = kClientTextBytes;
  // Not inside a UTF-8 sequence: back to the byte that starts the character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

bool openLogFile(const std::filesystem::path& path) {
  auto file = platform::openForAppend(path);
  if (!file) return false;
  std::error_code unknown;
  const auto size = std::filesystem::file_size(path, unknown);
  std::lock_guard lock(logMu);
  if (logFile) platform::closeFile(*logFile);
  logFile = *file;
  logPath = path;
  logBytes = unknown ? 0 : size;
  return true;
}

void closeLogFile() {
  std::lock_guard lock(logMu);
  if (logFile) platform::closeFile(*logFile);
  logFile.reset();
}

}  // namespace tessaril
