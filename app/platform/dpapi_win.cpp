// Qt-free so that the Windows cross build compiles and tests it on its own.

#include "platform/dpapi_win.h"

// dpapi.h needs windows.h first.
// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

namespace tessaril::app::platform {
namespace {

std::optional<std::string> transform(std::string_view input, bool protect) {
  DATA_BLOB in{static_cast<DWORD>(input.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
  DATA_BLOB out{0, nullptr};
  // UI_FORBIDDEN: the app runs the protection silently; a blob that would need a prompt is
  // treated as unreadable.
  const BOOL ok = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                             CRYPTPROTECT_UI_FORBIDDEN, &out)
                          : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return result;
}

}  // namespace

bool isDpapiBlob(std::string_view bytes) {
  // The blob header: version 1, the 16-byte provider identifier (the system's own; Wine writes a
  // marker of its own there), then master key version 1.
  constexpr std::string_view kVersionOne("\x01\x00\x00\x00", 4);
  return bytes.size() >= 24 && bytes.substr(0, 4) == kVersionOne &&
         bytes.substr(20, 4) == kVersionOne;
}

std::optional<std::string> dpapiProtect(std::string_view plain) {
  return transform(plain, true);
}

std::optional<std::string> dpapiUnprotect(std::string_view blob) {
  return transform(blob, false);
}

}  // namespace tessaril::app::platform
