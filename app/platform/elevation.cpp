/*
 * Builds a PowerShell command line that starts a second, elevated PowerShell with a given script.
 * elevatedCommand puts the program path through powershellLiteral and the script through
 * encodedCommand, which converts it to UTF-16LE and then to Base64. The functions only build
 * strings and keep no state; running the command is left to the caller.
 */
#include "platform/elevation.h"

#include <cstdint>

namespace tessaril::app::platform {

namespace {

// U+2018 LEFT, U+2019 RIGHT, U+201A LOW-9 and U+201B HIGH-REVERSED-9 SINGLE QUOTATION MARK in
// UTF-8: E2 80 98 to E2 80 9B.
bool isTypographicQuote(std::string_view text, std::size_t i) {
  // The length check comes first so that a sequence cut off at the end is not read past it. The
  // casts matter because plain char may be signed, and 0xE2 would then compare as negative.
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
         static_cast<unsigned char>(text[i + 1]) == 0x80 &&
         static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
         static_cast<unsigned char>(text[i + 2]) <= 0x9B;
}

// UTF-8 to UTF-16LE bytes; a malformed sequence becomes U+FFFD, as Windows decodes it.
std::string utf16le(std::string_view text) {
  std::string out;
  // Appends one code unit, low byte first.
  auto unit = [&out](std::uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits tell how many bytes follow: 110 one, 1110 two, 11110 three.
    // Anything else, such as a stray continuation byte, gives -1.
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2
                                      : (lead >> 3) == 30 ? 3 : -1;
    std::uint32_t cp = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F
                                                                                  : lead & 0x07;
    bool ok = extra >= 0 && i + extra < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // `ok` is tested first, so kLeast is never indexed with -1. The least value per length rejects
    // overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above U+10FFFF are
    // rejected too.
    ok = ok && cp >= kLeast[extra] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      unit(0xFFFD);
      // Moves on by a single byte, so a valid character right after a broken lead byte is still
      // decoded.
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(extra) + 1;
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into D83D
      // and DE00.
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four groups of 6; missing bytes count as zero and their
    // characters become "=". The script "a" arrives here as 61 00 and becomes "YQA=".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

std::string powershellLiteral(std::string_view text) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted += "''";
    } else if (isTypographicQuote(text, i)) {
      const auto quote = text.substr(i, 3);
      quoted += quote;
      quoted += quote;
      // The quote's other two bytes are already copied; the loop's own increment passes the third.
      i += 2;
    } else {
      quoted += text[i];
    }
  }
  return quoted + "'";
}

std::string encodedCommand(std::string_view script) {
  return base64(utf16le(script));
}

std::string elevatedCommand(std::string_view powershell, std::string_view script) {
  // Base64 holds no quote or blank, so the encoded script needs no quoting of its own.
  return "Start-Process -FilePath " + powershellLiteral(powershell) +
         " -ArgumentList '-NoProfile','-EncodedCommand','" + encodedCommand(script) +
         "' -Verb RunAs -Wait -WindowStyle Hidden";
}

}  // namespace tessaril::app::platform
