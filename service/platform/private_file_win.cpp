#include <atomic>

#include "common/platform/win32.h"
#include "platform/private_file.h"

namespace tessaril::platform {

namespace {

// Full access for LocalSystem and the Administrators group, nobody else; "P" keeps the folder's
// inheritable entries (which may grant Users read access) out.
constexpr const wchar_t* kPrivateAcl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

struct SecurityDescriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~SecurityDescriptor() {
    if (sd != nullptr) LocalFree(sd);
  }
};

}  // namespace

Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view content) {
  SecurityDescriptor descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateAcl, SDDL_REVISION_1,
                                                            &descriptor.sd, nullptr)) {
    return fail("security descriptor: " + win32::lastError().message());
  }
  // The access list is on the file from its creation, before the secret is written; the finished
  // file then replaces the old one in one step.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path tmp = path.wstring() + L"." + std::to_wstring(GetCurrentProcessId()) +
                                    L"-" + std::to_wstring(counter++) + L".tmp";
  const std::string tmpName = win32::utf8(tmp.wstring());
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor.sd, FALSE};
  win32::Handle file(
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail("create " + tmpName + ": " + win32::lastError().message());
  auto failWith = [&](const std::string& what) -> Result<void> {
    Error e = win32::lastError();
    file.reset();
    DeleteFileW(tmp.c_str());
    return fail(what + ": " + e.message());
  };
  std::size_t done = 0;
  while (done < content.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1 << 20));
    if (!WriteFile(file.get(), content.data() + done, chunk, &n, nullptr)) {
      return failWith("write " + tmpName);
    }
    done += n;
  }
  if (!FlushFileBuffers(file.get())) return failWith("write " + tmpName);
  file.reset();
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Error e = win32::lastError();
    DeleteFileW(tmp.c_str());
    return fail("rename " + win32::utf8(path.wstring()) + ": " + e.message());
  }
  return {};
}

}  // namespace tessaril::platform
