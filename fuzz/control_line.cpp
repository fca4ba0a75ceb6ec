// The control server's reading of a connection: the byte stream cut into lines by the read
// buffer, whatever the read sizes; every line that is not blank gets exactly one answer (the
// request to carry out or a refusal), blank lines none; decoding never throws; every reply is one
// JSON line that carries the request's "id".
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"
#include "require.h"

using tessaril::fuzz::require;

namespace {

// Far below the server's 1 MiB, so lines too long for the buffer are within the fuzzer's reach.
constexpr std::size_t kCapacity = 512;

void checkReply(const tessaril::Response& response) {
  const std::string line = tessaril::encodeResponse(response);
  require(line.ends_with('\n') && line.find('\n') == line.size() - 1, "a reply is one line");
  const auto json = nlohmann::json::parse(line, nullptr, false);
  require(json.is_object() && json.value("type", "") == "response", "a reply is a response");
  require(json.value("id", "") == response.id, "a reply carries the request's id");
  require(json.value("success", !response.success) == response.success, "success kept");
}

void answer(std::string_view line) {
  const auto outcome = tessaril::readRequestLine(line);
  const bool blank = line.empty() || line == "\r";
  require(blank == (!outcome.request && !outcome.refusal), "blank lines alone go unanswered");
  require(!(outcome.request && outcome.refusal), "one answer per line");
  if (outcome.refusal) {
    require(!outcome.refusal->success && outcome.refusal->error.starts_with("invalid json: "),
            "a refusal says why");
    checkReply(*outcome.refusal);
  }
  if (outcome.request) {
    tessaril::Response ok;
    ok.id = outcome.request->id;
    ok.success = true;
    checkReply(ok);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);

  // What the buffer must deliver: the lines before the first one that outgrows it.
  std::vector<std::string_view> expected;
  std::size_t lineStart = 0;
  bool overflow = false;
  for (std::size_t i = 0; i < size && !overflow; ++i) {
    if (stream[i] == '\n') {
      expected.push_back(stream.substr(lineStart, i - lineStart));
      lineStart = i + 1;
    } else if (i + 1 - lineStart == kCapacity) {
      overflow = true;
    }
  }

  // Starts small so that lines also cross the points where the buffer grows and shrinks.
  tessaril::LineBuffer buffer(8, kCapacity);
  std::vector<std::string> lines;
  tessaril::fuzz::ReadSizes sizes(size);
  std::size_t at = 0;
  bool refused = false;
  while (at < size) {
    auto space = buffer.space();
    require(!space.empty(), "room for the next read");
    const std::size_t n = std::min({sizes.next(), space.size(), size - at});
    std::copy_n(stream.data() + at, n, space.data());
    at += n;
    if (!buffer.take(n, [&](std::string_view line) { lines.emplace_back(line); })) {
      refused = true;
      break;
    }
  }
  require(refused == overflow, "a line is refused exactly when it outgrows the buffer");
  require(lines.size() == expected.size(), "every line feed ends one line");
  for (std::size_t i = 0; i < lines.size(); ++i) require(lines[i] == expected[i], "lines intact");
  if (!refused) require(buffer.rest() == stream.substr(lineStart), "the unfinished line kept");

  for (const auto& line : lines) answer(line);
  if (!refused && !buffer.rest().empty()) answer(buffer.rest());
  return 0;
}
