#include <aclapi.h>

#include <vector>

#include "common/platform/admin_only.h"
#include "common/platform/win32.h"

namespace tessaril::platform {

namespace {

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "an unreadable account";
  std::string out = win32::utf8(text);
  LocalFree(text);
  return out;
}

// The account this process runs as: SYSTEM for the service.
std::string ownAccount() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  win32::Handle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

Result<void> check(const std::filesystem::path& path, bool trustOwnAccount) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            &owner, nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return fail(win32::errorMessage(error));
  ObjectAccess access{sidText(owner), std::nullopt};
  if (dacl != nullptr) {
    access.dacl.emplace();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      switch (header->AceType) {
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_OBJECT_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
          continue;  // takes rights away only
        default:
          break;
      }
      // The mask follows the header in every kind of entry; the account is read only from the
      // plain kind, and any other allowing kind counts as a stranger's, which is the safe side.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      const bool plain = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
      access.dacl->push_back(
          AccessEntry{plain ? sidText(&allowed->SidStart)
                            : "an entry of kind " + std::to_string(header->AceType),
                      allowed->Mask, true, (header->AceFlags & INHERIT_ONLY_ACE) != 0});
    }
  }
  LocalFree(descriptor);
  const std::string self = trustOwnAccount ? ownAccount() : std::string();
  if (auto who = whoElseCanChange(access, self)) return fail(*who);
  return {};
}

}  // namespace

Result<void> checkAdminOnly(const std::filesystem::path& path) {
  return check(path, true);
}

Result<void> checkAdminOnlyAgainstOwnAccount(const std::filesystem::path& path) {
  return check(path, false);
}

Result<void> makeAdministratorsOwner(const std::filesystem::path& path) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) {
    return std::unexpected(win32::lastError());
  }
  // An elevated administrator's token holds the group with the right to be set as owner.
  std::wstring name = path.wstring();
  const DWORD error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            sid, nullptr, nullptr, nullptr);
  if (error != ERROR_SUCCESS) return fail(win32::errorMessage(error));
  return {};
}

}  // namespace tessaril::platform
