/*
 * Checks the rule that decides whether anyone but the administrators could alter a file or folder.
 * The first test hands `whoElseCanChange` owners and access lists built in memory, so it touches
 * no real object, and compares the returned text, which names the first outsider found, or
 * nothing. The second test is built only off Windows and runs `checkAdminOnly` on a real temporary
 * file whose mode it changes between calls. The two tests share no state and can run in either
 * order.
 */
#include "common/platform/admin_only.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tessaril::platform {
namespace {

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdmins = "S-1-5-32-544";
constexpr const char* kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kAuthenticated = "S-1-5-11";
constexpr const char* kCreatorOwner = "S-1-3-0";
constexpr const char* kSomeUser = "S-1-5-21-1-2-3-1001";

// Read and execute for files, list for folders: what Program Files gives users.
constexpr std::uint32_t kReadExecute = 0x1200A9;
// Contains each single write bit tried below: 0x1F01FF & 0x0002 and 0x1F01FF & 0x80000 are both
// nonzero, while 0x1200A9 has none of them, so `kReadExecute` for users passes.
constexpr std::uint32_t kFullControl = 0x1F01FF;

TEST(AdminOnly, WhoElseCanChangeFollowsOwnerAndAllowingEntries) {
  // The access list of Program Files on a fresh system.
  const std::vector<AccessEntry> programFiles = {
      {kTrustedInstaller, kFullControl},
      {kSystem, kFullControl},
      {kAdmins, kFullControl},
      {kUsers, kReadExecute},
      {kCreatorOwner, 0x10000000, true, true},  // generic all, inherit only
      {"S-1-15-2-1", kReadExecute},             // all application packages
  };
  struct Case {
    const char* what;
    std::string owner;
    // `std::nullopt` stands for an object without an access list, which the check must report as
    // open to everyone.
    std::optional<std::vector<AccessEntry>> dacl;
    // The exact finding expected, or `std::nullopt` when nobody else can change the object.
    std::optional<std::string> who;
  };
  // Appends to a copy, so each row differs from the accepted baseline by one entry and a finding
  // can only come from that entry or the owner.
  auto with = [&](AccessEntry extra) {
    auto dacl = programFiles;
    dacl.push_back(std::move(extra));
    return dacl;
  };
  const Case cases[] = {
      {"Program Files as installed", kTrustedInstaller, programFiles, std::nullopt},
      {"owned by Administrators", kAdmins, programFiles, std::nullopt},
      {"owned by SYSTEM", kSystem, programFiles, std::nullopt},
      {"owned by a user", kSomeUser, programFiles, std::string(kSomeUser) + " owns it"},
      {"no access list", kAdmins, std::nullopt, "it has no access list, so everyone may change it"},
      {"users may write", kAdmins, with({kUsers, 0x0002}), std::string(kUsers) + " may change it"},
      {"users may append", kAdmins, with({kUsers, 0x0004}), std::string(kUsers) + " may change it"},
      {"users may delete entries of the folder", kAdmins, with({kUsers, 0x0040}),
       std::string(kUsers) + " may change it"},
      {"users may delete", kAdmins, with({kUsers, 0x10000}),
       std::string(kUsers) + " may change it"},
      {"users may change the access list", kAdmins, with({kUsers, 0x40000}),
       std::string(kUsers) + " may change it"},
      {"users may take ownership", kAdmins, with({kUsers, 0x80000}),
       std::string(kUsers) + " may change it"},
      {"generic write", kAdmins, with({kAuthenticated, 0x40000000}),
       std::string(kAuthenticated) + " may change it"},
      {"generic all", kAdmins, with({kSomeUser, 0x10000000}),
       std::string(kSomeUser) + " may change it"},
      {"full control", kAdmins, with({kSomeUser, kFullControl}),
       std::string(kSomeUser) + " may change it"},
      {"denied writes change nothing", kAdmins, with({kUsers, kFullControl, false}), std::nullopt},
      {"reading and attributes are harmless", kAdmins, with({kUsers, 0x0001 | 0x0080 | 0x0100}),
       std::nullopt},
      // Files put into the folder later would be writable by users.
      {"inherit-only write for users", kAdmins, with({kUsers, 0x0002, true, true}),
       std::string(kUsers) + " may change it"},
      {"creator owner on the object itself", kAdmins, with({kCreatorOwner, kFullControl}),
       std::string(kCreatorOwner) + " may change it"},
  };
  for (const auto& c : cases) {
    // No account is passed here, so a plain user such as `kSomeUser` counts as an outsider in
    // every row.
    EXPECT_EQ(whoElseCanChange({c.owner, c.dacl}), c.who) << c.what;
  }
  // The asking process's own account (SYSTEM for the service; a console run's user) is trusted
  // like the administrators, and nobody else is.
  const ObjectAccess own{kSomeUser, with({kSomeUser, kFullControl})};
  EXPECT_EQ(whoElseCanChange(own, kSomeUser), std::nullopt);
  // This user both owns the object and has a full-control entry; the expected text shows that the
  // owner is reported before the entries.
  EXPECT_EQ(whoElseCanChange(own, "S-1-5-21-1-2-3-1002"), std::string(kSomeUser) + " owns it");
  // Naming one trusted account must not excuse the write entry of another group.
  EXPECT_EQ(whoElseCanChange({kAdmins, with({kUsers, 0x0002})}, kSomeUser),
            std::string(kUsers) + " may change it");
}

#ifndef _WIN32
TEST(AdminOnly, PosixHalfRefusesFilesTheGroupOrOthersMayWrite) {
  // The random suffix keeps parallel or repeated runs out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessaril-admin-only-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "quorlink.exe";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode changes.
  std::ofstream(file) << "x";
  using std::filesystem::perms;
  const std::pair<perms, bool> cases[] = {
      {perms::owner_all | perms::group_read | perms::group_exec | perms::others_read, true},
      {perms::owner_all, true},
      {perms::owner_all | perms::group_write, false},
      {perms::owner_all | perms::others_write, false},
  };
  for (const auto& [mode, safe] : cases) {
    // Replaces the whole mode, so no bit of the previous row carries over.
    std::filesystem::permissions(file, mode);
    const auto checked = checkAdminOnly(file);
    // On failure the mode prints in decimal: owner all plus group write, octal 720, shows as 464.
    EXPECT_EQ(checked.has_value(), safe) << static_cast<int>(mode);
    // `error()` may be read only when the result holds no value.
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "its group or others may write it");
    }
  }
  // A file that cannot be examined must count as refused, not as admin-only.
  EXPECT_FALSE(checkAdminOnly(dir / "absent"));
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace tessaril::platform
