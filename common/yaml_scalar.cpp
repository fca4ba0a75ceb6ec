/*
 * Writes and reads double-quoted YAML text. The writer walks the bytes and escapes just the
 * backslash, the quote and control characters; the reader walks from the opening quote to the
 * first unescaped one, decoding escapes into UTF-8. The reader takes more escapes than the writer
 * makes, so a new escape in the writer needs its counterpart in the reader.
 */
#include "common/yaml_scalar.h"

namespace tessaril {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes: 0x20AC becomes E2 82 AC. The caller must have ruled
// out surrogates and values above 0x10FFFF, as nothing is checked here.
void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string yamlQuoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test for c <
    // 32; as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 32 || c == 127) {
          out += "\\x";
          // One hex digit per half byte: 27 gives 1 and b, so \x1b.
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Result<std::string> yamlUnquoted(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"') return fail("a quoted text must start with \"");
  std::string out;
  std::size_t i = 1;
  for (; i < quoted.size() && quoted[i] != '"'; ++i) {
    const char c = quoted[i];
    if (static_cast<unsigned char>(c) < 32 && c != '\t') {
      return fail("an unescaped control character in a quoted text");
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character leaves i at the end, which the check after the loop
    // reports as a missing closing quote.
    if (++i == quoted.size()) break;
    const char e = quoted[i];
    int digits = 0;
    switch (e) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '/':
        out += '/';
        break;
      case ' ':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'e':
        out += '\x1b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return fail(std::string("an unknown escape \\") + e + " in a quoted text");
    }
    if (digits == 0) continue;
    // Counts what follows the escape letter, a closing quote included. \x4 at the very end is cut,
    // while \x4 before the closing quote passes here and fails on the quote as a bad digit.
    if (quoted.size() - i - 1 < static_cast<std::size_t>(digits)) {
      return fail(std::string("a cut escape \\") + e + " in a quoted text");
    }
    // Eight hex digits fill at most 32 bits, so the sum cannot overflow an unsigned long.
    unsigned long value = 0;
    for (int d = 0; d < digits; ++d) {
      const int v = hexValue(quoted[i + 1 + d]);
      if (v < 0) return fail(std::string("a bad hexadecimal digit after \\") + e);
      value = value * 16 + static_cast<unsigned long>(v);
    }
    // Leaves i on the last digit; the loop's own increment steps past it.
    i += digits;
    // Surrogates are refused even in pairs, so a character above 0xFFFF has to be written with \U.
    // The value of \x is a code point too, not a raw byte: \xe9 yields the two bytes C3 A9.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return fail(std::string("an escape \\") + e + " that names no character");
    } else {
      appendUtf8(out, value);
    }
  }
  // The loop stops either at the closing quote or at the end of the input; only the first leaves i
  // inside the text, and then it must be the last character.
  if (i >= quoted.size()) return fail("a quoted text without its closing \"");
  if (i + 1 != quoted.size()) return fail("text after a quoted text's closing \"");
  return out;
}

}  // namespace tessaril
