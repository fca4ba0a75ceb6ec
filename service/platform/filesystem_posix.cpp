/*
 * Keeps the log's files as POSIX descriptors carried in the integer FileHandle, and finds the
 * program's own path through Linux's /proc.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/filesystem.h"

namespace tessaril::platform {

namespace {

// Reads errno, so it has to run straight after the failed call, before another one can overwrite
// the code.
std::unexpected<Error> lastError() {
  return fail(std::strerror(errno));
}

int descriptor(FileHandle file) {
  return static_cast<int>(file);
}

}  // namespace

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

Result<FileHandle> openForAppend(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return lastError();
  return fd;
}

FileHandle standardError() {
  return STDERR_FILENO;
}

void writeAll(FileHandle file, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(descriptor(file), data.data(), data.size());
    // An interrupted write took no bytes and is repeated; a short one goes on behind the bytes it
    // took.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void closeFile(FileHandle file) {
  ::close(descriptor(file));
}

}  // namespace tessaril::platform
