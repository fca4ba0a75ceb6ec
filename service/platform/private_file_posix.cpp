/*
 * Writes the content to a uniquely named temporary file beside the target, then renames it over
 * the target, so a reader opens either the old file or the complete new one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/private_file.h"

namespace tessaril::platform {

Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view content) {
  // mkstemp creates the temporary file with mode 0600 before a byte is written.
  std::string tmp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail("create " + tmp + ": " + std::strerror(errno));
  auto failWith = [&](const std::string& what) -> Result<void> {
    // Saved before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(what + ": " + std::strerror(err));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return failWith("write " + tmp);
    }
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next pass sends 6 from
    // offset 4.
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failWith("close " + tmp);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return failWith("rename " + path.string());
  return {};
}

}  // namespace tessaril::platform
