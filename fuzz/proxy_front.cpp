// The proxy core's front: whatever a client sends, whole or cut anywhere, the parser takes the
// same decision with the same replies, and a tunnel's target is one well-formed address.
#include <string>

#include "front.h"
#include "require.h"

using tessaril::fuzz::ReadSizes;
using tessaril::fuzz::require;
using tessaril::proxy::FrontParser;

namespace {

struct Outcome {
  FrontParser::Action action = FrontParser::Action::needMore;
  std::string replies, address, upstream;
};

Outcome run(std::string_view input, bool cut) {
  FrontParser parser;
  Outcome out;
  ReadSizes sizes(input.size());
  while (!input.empty()) {
    const std::size_t take = cut ? std::min(sizes.next(), input.size()) : input.size();
    const auto step = parser.push(input.substr(0, take));
    input.remove_prefix(take);
    out.replies += step.reply;
    out.action = step.action;
    if (step.action == FrontParser::Action::needMore) continue;
    if (step.action == FrontParser::Action::connect) {
      out.address = step.address;
      // What follows a complete request belongs to the tunnel.
      out.upstream = step.upstream + std::string(input);
    }
    break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto whole = run(input, false);
  const auto cut = run(input, true);
  require(whole.action == cut.action, "the same decision whole or cut");
  require(whole.replies == cut.replies, "the same replies whole or cut");
  require(whole.address == cut.address && whole.upstream == cut.upstream, "the same tunnel");
  if (whole.action == FrontParser::Action::connect) {
    const auto* a = reinterpret_cast<const std::uint8_t*>(whole.address.data());
    require(tessaril::proxy::socksAddressSize(a, whole.address.size()) == whole.address.size(),
            "the target is one whole address");
  }
  return 0;
}
