/*
 * Judges a path by one stat call on its owner and mode bits; the check against the own account
 * gives the same answer, and setting the owner does nothing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/admin_only.h"

namespace tessaril::platform {

Result<void> checkAdminOnly(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fail("user " + std::to_string(st.st_uid) + " owns it");
  }
  // Mode 0775 fails through the group bit; 0755 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("its group or others may write it");
  return {};
}

Result<void> checkAdminOnlyAgainstOwnAccount(const std::filesystem::path& path) {
  return checkAdminOnly(path);
}

Result<void> makeAdministratorsOwner(const std::filesystem::path&) {
  return {};
}

}  // namespace tessaril::platform
