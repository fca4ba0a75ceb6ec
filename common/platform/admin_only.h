#pragma once

// Whether a file or folder can be changed only by the machine's administrators. The service runs
// its child programs as LocalSystem: whoever can replace them, or the folder they lie in, runs
// code as LocalSystem.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaril::platform {

// One entry of a Windows access list, as the policy needs it.
struct AccessEntry {
  std::string sid;  // "S-1-5-32-545"
  std::uint32_t mask = 0;
  bool allow = true;         // deny entries only ever take rights away
  bool inheritOnly = false;  // applies to objects created inside, not to this one
};

// Owner and discretionary access list of an object; no list at all grants everyone everything.
struct ObjectAccess {
  std::string owner;
  std::optional<std::vector<AccessEntry>> dacl;
};

// The rights that let a holder change an object: write, append, delete (also of a folder's
// entries), change its access list or owner, and the generic rights that include these.
inline constexpr std::uint32_t kChangeRights = 0x0002         // FILE_WRITE_DATA / FILE_ADD_FILE
                                               | 0x0004       // FILE_APPEND_DATA / ADD_SUBDIRECTORY
                                               | 0x0040       // FILE_DELETE_CHILD
                                               | 0x10000      // DELETE
                                               | 0x40000      // WRITE_DAC
                                               | 0x80000      // WRITE_OWNER
                                               | 0x10000000   // GENERIC_ALL
                                               | 0x40000000;  // GENERIC_WRITE

// Why someone other than SYSTEM, Administrators, TrustedInstaller or `self` (the account of the
// process asking, which is SYSTEM for the service) could change the object ("S-1-5-32-545 may
// change it"), or nullopt when nobody else can. The owner counts too: an owner
// may always rewrite the access list. An inherit-only entry for CREATOR OWNER is accepted: it
// gives a file's creator rights on that file, and only those who may already write the folder
// can create files in it. Any other inherit-only entry counts, since it would open files put into
// the folder later (a program replaced by an update).
std::optional<std::string> whoElseCanChange(const ObjectAccess& access, std::string_view self = {});

// Fails with the reason when `path` can be changed by anyone but the administrators and this
// process's own account (SYSTEM, for the service). Windows: the owner and access list
// (GetNamedSecurityInfoW). Elsewhere, where the simulated world runs as an ordinary user: the file
// belongs to root or to this process's user, and neither its group nor others may write it.
Result<void> checkAdminOnly(const std::filesystem::path& path);

// The same with this process's own account counted like anyone else's: for the app, which asks
// whether a folder is safe from its own user. Elsewhere the same as `checkAdminOnly`: the
// simulated world has no administrators, and its files belong to the user who runs it.
Result<void> checkAdminOnlyAgainstOwnAccount(const std::filesystem::path& path);

// Makes the Administrators group the owner of `path`, as installation does for what it copies:
// a file keeps the owner who created it, and that could be an administrator's own account rather
// than the group. Nothing to do off Windows.
Result<void> makeAdministratorsOwner(const std::filesystem::path& path);

}  // namespace tessaril::platform
