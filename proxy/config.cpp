/*
 * Turns the text of the configuration file into a ProxyConfig by reading a small part of YAML line
 * by line. The file is read with a size limit, then its members go into a map of top-level keys or
 * into the map of the proxy they belong to. Only after the last line are the needed values looked
 * up and range-checked. Parsing stops at the first problem, so a failure names one line or one
 * key.
 */
#include "config.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "common/yaml_scalar.h"

namespace tessaril::proxy {

namespace {

// The file is small; a much larger one is not ours.
constexpr std::size_t kMaxFileSize = 64 * 1024;

using Members = std::map<std::string, std::string, std::less<>>;

std::unexpected<CoreFailure> malformed(std::string detail) {
  return std::unexpected(CoreFailure{CoreExit::configMalformed, std::move(detail)});
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A scalar's text: a double-quoted one unescaped, a plain one up to a comment.
Result<std::string> scalarText(std::string_view value) {
  value = trimmed(value);
  if (value.starts_with('"')) {
    // Only a comment may follow the closing quote.
    std::size_t end = 1;
    while (end < value.size() && value[end] != '"') end += value[end] == '\\' ? 2 : 1;
    // A backslash skips the character after it, so the inner quote of "a\"b" does not close the
    // text. A text that ends in a backslash steps past the end and lands here too.
    if (end >= value.size()) return fail("a quoted text without its closing \"");
    const auto rest = trimmed(value.substr(end + 1));
    if (!rest.empty() && !rest.starts_with('#')) return fail("text after a quoted text");
    return yamlUnquoted(value.substr(0, end + 1));
  }
  // These characters open YAML forms this reader does not know; taken as plain text they would
  // give a wrong value without an error.
  if (value.starts_with('\'') || value.starts_with('[') || value.starts_with('{') ||
      value.starts_with('&') || value.starts_with('*') || value.starts_with('|') ||
      value.starts_with('>')) {
    return fail("only plain and double-quoted texts are read");
  }
  // The hash needs a space before it: a#b is kept whole, while a #b gives a.
  if (const auto comment = value.find(" #"); comment != std::string_view::npos) {
    value = trimmed(value.substr(0, comment));
  }
  return std::string(value);
}

// "key: value" or "key:"; false when the line has no key.
bool splitMember(std::string_view line, std::string_view& key, std::string_view& value) {
  // Split at the first colon, so later ones stay in the value: "server: ::1" gives server and ::1.
  // A colon followed by anything but a space, as in a:b, makes no member.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (colon + 1 < line.size() && line[colon + 1] != ' ') return false;
  key = line.substr(0, colon);
  if (key.find_first_of(" \"'") != std::string_view::npos) return false;
  value = colon + 1 < line.size() ? line.substr(colon + 2) : std::string_view();
  return true;
}

// Looks the key up and accepts its text only when from_chars uses all of it: 80x, an empty text
// and a number too large for int fail, as does one outside low to high. A missing key is an error
// unless a fallback is given; a present but bad value does not fall back.
std::expected<int, CoreFailure> number(const Members& members, std::string_view where,
                                       const char* key, int low, int high,
                                       std::optional<int> fallback = std::nullopt) {
  const auto it = members.find(key);
  if (it == members.end()) {
    if (fallback) return *fallback;
    return malformed(std::string(where) + "\"" + key + "\" is missing");
  }
  int value = 0;
  const auto& text = it->second;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return malformed(std::string(where) + "\"" + key + "\" is not a number from " +
                     std::to_string(low) + " to " + std::to_string(high) + ": \"" + text + "\"");
  }
  return value;
}

}  // namespace

std::expected<ProxyConfig, CoreFailure> parseProxyConfig(std::string_view text) {
  Members top;
  std::vector<Members> proxies;
  std::string section;  // the top-level key whose indented lines follow
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++lineNumber;
    const std::string at = "line " + std::to_string(lineNumber) + ": ";
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto content = trimmed(line);
    if (content.empty() || content.starts_with('#')) continue;
    if (line.starts_with('\t')) return malformed(at + "a tab in the indentation");
    // The trimmed content is not empty, so a non-space is certain to be found and indent is not
    // npos.
    const auto indent = line.find_first_not_of(' ');
    line.remove_prefix(indent);
    line = trimmed(line);

    if (indent == 0) {
      std::string_view key, value;
      if (!splitMember(line, key, value)) return malformed(at + "not a \"key: value\" line");
      if (top.contains(key)) return malformed(at + "\"" + std::string(key) + "\" twice");
      // Set for unknown keys too, so that their indented lines are recognised as another section's
      // and skipped.
      section = key;
      auto scalar = scalarText(value);
      if (!scalar) return malformed(at + scalar.error().message());
      top.emplace(std::string(key), std::move(*scalar));
      continue;
    }
    if (section.empty()) return malformed(at + "indented line without a section");
    // Only the proxies are read; other sections' lines are skipped unparsed.
    if (section != "proxies") continue;
    // A dash at two spaces starts a new proxy, and the rest of that line is already its first
    // member: "  - name: a" opens the map and stores name. Later members stand at four spaces,
    // level with that first one.
    if (indent == 2 && line.starts_with("- ")) {
      proxies.emplace_back();
      line = trimmed(line.substr(2));
    } else if (indent != 4 || proxies.empty()) {
      return malformed(at + "a proxy's member must be indented by four spaces under \"- \"");
    }
    std::string_view key, value;
    if (!splitMember(line, key, value)) return malformed(at + "not a \"key: value\" line");
    auto& proxy = proxies.back();
    if (proxy.contains(key)) return malformed(at + "\"" + std::string(key) + "\" twice");
    auto scalar = scalarText(value);
    if (!scalar) return malformed(at + scalar.error().message());
    proxy.emplace(std::string(key), std::move(*scalar));
  }

  ProxyConfig config;
  auto mixedPort = number(top, "", "mixed-port", 1, 65535);
  if (!mixedPort) return std::unexpected(mixedPort.error());
  config.mixedPort = *mixedPort;
  if (proxies.size() != 1) {
    return malformed("expected exactly one proxy under \"proxies\", found " +
                     std::to_string(proxies.size()));
  }
  const auto& proxy = proxies.front();
  const std::string where = "the proxy's ";
  if (const auto type = proxy.find("type"); type != proxy.end() && type->second != "ss") {
    return malformed(where + "\"type\" is \"" + type->second + "\", not \"ss\"");
  }
  // These checks let the find calls below be dereferenced without a test.
  for (const char* key : {"server", "cipher", "password"}) {
    if (!proxy.contains(key)) return malformed(where + "\"" + key + "\" is missing");
  }
  config.server = proxy.find("server")->second;
  if (config.server.empty()) return malformed(where + "\"server\" is empty");
  config.cipher = proxy.find("cipher")->second;
  config.password = proxy.find("password")->second;
  auto port = number(proxy, where, "port", 1, 65535);
  if (!port) return std::unexpected(port.error());
  config.port = *port;
  // Optional: 30 seconds when missing, at most a day (86400).
  auto timeout = number(proxy, where, "timeout", 1, 24 * 3600, 30);
  if (!timeout) return std::unexpected(timeout.error());
  config.timeoutSeconds = *timeout;
  return config;
}

std::expected<ProxyConfig, CoreFailure> readProxyConfig(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected(CoreFailure{CoreExit::configUnreadable, "cannot open the file"});
  }
  // Room for one byte more than the limit: a file of 65537 bytes or more fills it and is refused
  // below, without being read to its end.
  std::string text;
  text.resize(kMaxFileSize + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end of a shorter file sets the fail bit but not the bad bit, so it does not count
  // as an error here; gcount then gives the true length.
  if (in.bad()) return std::unexpected(CoreFailure{CoreExit::configUnreadable, "read failed"});
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileSize) return malformed("larger than 64 KiB");
  return parseProxyConfig(text);
}

}  // namespace tessaril::proxy
