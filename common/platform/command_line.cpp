#include "common/platform/command_line.h"

namespace tessaril::platform {

namespace {

bool needsQuotes(const std::string& s) {
  return s.empty() || s.find_first_of(" \t") != std::string::npos;
}

void appendArgument(std::string& line, const std::string& arg) {
  const bool quote = needsQuotes(arg);
  if (quote) line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The parser reads 2n backslashes + quote as n backslashes + an escaped quote.
      line.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    line += c;
  }
  if (quote) {
    // Backslashes before the closing quote would otherwise escape it.
    line.append(backslashes, '\\');
    line += '"';
  }
}

}  // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is read literally up to the next space (or closing quote): no escapes.
  std::string line = needsQuotes(program) ? '"' + program + '"' : program;
  for (const auto& arg : args) {
    line += ' ';
    appendArgument(line, arg);
  }
  return line;
}

}  // namespace tessaril::platform
