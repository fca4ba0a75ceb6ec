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

// One call, one line, and what a reader sees is what was written: every control character in
// the message (a client's text, a system message) is written as an escape, so nobody can start a
// line of their own, move a terminal's cursor or hide text. C0 and DEL as "\x1b", C1 (two bytes
// in UTF-8) and the Unicode line and paragraph separators as "\u0085", "\u2028".
void appendEscaped(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    const auto next = [&](std::size_t k) {
      return i + k < message.size() ? static_cast<unsigned char>(message[i + k]) : 0;
    };
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      out += "\\u00";
      out += kHex[next(1) >> 4];
      out += kHex[next(1) & 0xf];
      ++i;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      out += next(2) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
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
  appendEscaped(tail, message);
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

PeerLog::PeerLog(std::size_t lines, std::chrono::milliseconds every, Clock now)
    : burst(lines), refill(every), clock(std::move(now)) {}

void PeerLog::line(const std::string& peer, std::string_view message, std::source_location where) {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu);
    const auto now = clock();
    // Peers with a full budget and nothing held back are forgotten, so the map stays small.
    if (budgets.size() > 256) {
      std::erase_if(budgets, [&](const auto& entry) {
        const Budget& b = entry.second;
        return b.dropped == 0 && b.lines + (now - b.since) / refill >= burst;
      });
    }
    auto [it, added] = budgets.try_emplace(peer, Budget{burst, now, 0});
    Budget& budget = it->second;
    const auto earned = static_cast<std::size_t>((now - budget.since) / refill);
    if (earned > 0) {
      budget.lines = std::min(burst, budget.lines + earned);
      budget.since += earned * refill;
    }
    if (budget.lines == 0) {
      ++budget.dropped;
      return;
    }
    --budget.lines;
    dropped = std::exchange(budget.dropped, 0);
  }
  if (dropped > 0) {
    logLine("[Server] " + std::to_string(dropped) + " log lines about " + peer +
                " were dropped: too many",
            where);
  }
  logLine(message, where);
}

void closeLogFile() {
  std::lock_guard lock(logMu);
  if (logFile) platform::closeFile(*logFile);
  logFile.reset();
}

}  // namespace tessaril
