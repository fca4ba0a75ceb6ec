#pragma once

// Paths as UTF-8 text and back, the same on every platform: what process creation, the log and
// the app's settings take.

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaril::platform {

// The path that UTF-8 text names. A path made from a plain std::string is read byte by byte on
// Windows, so a directory such as "C:\Users\山田" would become one that does not exist.
inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The UTF-8 text of `path`, which is what process creation and the log take. `path.string()`
// would use the ANSI code page on Windows and fail on, or garble, a folder named in Japanese.
inline std::string utf8Text(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace tessaril::platform
