// The Windows command line built for a child process: split again by the rules Windows programs
// read their arguments with, it gives back the program and every argument unchanged.
#include "common/platform/command_line.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "require.h"

using tessaril::fuzz::require;

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// The argument splitting of the C runtime (as CommandLineToArgvW): the program name up to the
// next blank or, when quoted, to the next quote, read literally; then arguments separated by
// blanks, where quotes group, 2n backslashes + quote give n backslashes and a grouping quote,
// 2n+1 backslashes + quote give n backslashes and a literal quote, "" inside quotes gives a
// literal quote, and other backslashes are literal.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !blank(line[i])) program += line[i++];
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      arg.append(backslashes, '\\');
      if (i >= line.size() || (!quoted && blank(line[i]))) break;
      arg += line[i++];
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // A program name holds no quote on Windows, and no command line holds a NUL.
  std::string program = input.ConsumeRandomLengthString(256);
  if (program.find_first_of(std::string("\"\0", 2)) != std::string::npos) return 0;
  std::vector<std::string> args;
  while (input.remaining_bytes() > 0) {
    std::string arg = input.ConsumeRandomLengthString(256);
    if (arg.find('\0') != std::string::npos) return 0;
    args.push_back(std::move(arg));
  }

  const std::string line = tessaril::platform::windowsCommandLine(program, args);
  std::vector<std::string> expected{program};
  expected.insert(expected.end(), args.begin(), args.end());
  require(splitCommandLine(line) == expected, "the command line splits back into its words");
  return 0;
}
