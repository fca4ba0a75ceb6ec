#pragma once

// The service log: one line per call from any thread, to a file that rotates or to standard
// error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace tessaril {

// The service log. Every call writes exactly one line, with one write, safe from any thread:
//   "2026/12/15 11:30:05 server.cpp:42: [Server] Listening on 127.0.0.1:23581\n"
// (local date and time, base name of the calling source file and its line, then the message).
void logLine(std::string_view message,
             std::source_location where = std::source_location::current());

// Sends the log to `path` (opened for append, created 0644 when missing). Returns false and keeps
// standard error as the destination when the file cannot be opened. Once the file reaches
// `kLogRotateBytes` it becomes `path` + ".1" (replacing an older one) and a new file is begun.
bool openLogFile(const std::filesystem::path& path);
inline constexpr std::uintmax_t kLogRotateBytes = 5 * 1024 * 1024;

// Text a client sent, as it goes into a log line: at most 64 bytes, cut at a character boundary
// and marked with an ellipsis, so no client can fill the disk through the log.
std::string clientText(std::string_view text);

// Closes the log file; later lines go to standard error.
void closeLogFile();

// The log lines written on behalf of outside peers (one key per user), so that no peer can flush
// the log and with it the record of its own earlier calls: a peer may write `burst` lines at once
// and one more every `refill`; lines beyond that are dropped and counted, and the count goes into
// one line before the peer's next line that is let through. Safe from any thread.
class PeerLog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  explicit PeerLog(std::size_t burst = 100,
                   std::chrono::milliseconds refill = std::chrono::seconds(2),
                   Clock now = &std::chrono::steady_clock::now);

  void line(const std::string& peer, std::string_view message,
            std::source_location where = std::source_location::current());

 private:
  struct Budget {
    std::size_t lines = 0;  // that may be written now
    TimePoint since{};      // when `lines` was last topped up
    std::uint64_t dropped = 0;
  };

  const std::size_t burst;
  const std::chrono::milliseconds refill;
  const Clock clock;
  std::mutex mu;
  std::map<std::string, Budget> budgets;
};

}  // namespace tessaril
