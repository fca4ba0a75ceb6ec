/*
 * Judges an owner and access list that the caller has already read, without asking the system
 * itself. The owner is tested first, then a missing list, then the entries in order; the first
 * finding becomes the returned text.
 */
#include "common/platform/admin_only.h"

#include <array>
#include <string_view>

namespace tessaril::platform {

namespace {

constexpr std::string_view kCreatorOwner = "S-1-3-0";

bool isAdministration(std::string_view sid) {
  static constexpr std::array<std::string_view, 3> kTrusted = {
      "S-1-5-18",                                                        // SYSTEM
      "S-1-5-32-544",                                                    // Administrators
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
  };
  for (const auto trusted : kTrusted) {
    if (sid == trusted) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> whoElseCanChange(const ObjectAccess& access, std::string_view self) {
  const auto trusted = [self](std::string_view sid) {
    // An empty `self` adds no account, so only the fixed list is trusted.
    return isAdministration(sid) || (!self.empty() && sid == self);
  };
  if (!trusted(access.owner)) return access.owner + " owns it";
  // A list that is present but empty grants nothing, and so passes the loop below.
  if (!access.dacl) return std::string("it has no access list, so everyone may change it");
  for (const auto& entry : *access.dacl) {
    // One shared bit is enough: mask 0x3 counts through 0x2, mask 0x1 does not.
    if (!entry.allow || (entry.mask & kChangeRights) == 0) continue;
    if (trusted(entry.sid)) continue;
    if (entry.inheritOnly && entry.sid == kCreatorOwner) continue;
    return entry.sid + " may change it";
  }
  return std::nullopt;
}

}  // namespace tessaril::platform
