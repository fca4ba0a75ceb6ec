#pragma once

// The service log: one line per call from any thread, to a file that rotates or to standard
// error.

#include <cstdint>
#include <filesystem>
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

}  // namespace tessaril
