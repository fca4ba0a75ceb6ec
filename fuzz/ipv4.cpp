// The service's IPv4 check against the C library's reading of dotted quads: the same texts pass,
// and a text that passes is the canonical form of its address.
#include <arpa/inet.h>

#include <string>

#include "core_config.h"
#include "require.h"

using tessaril::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool ours = tessaril::isIPv4(text);
  if (text.find('\0') != std::string::npos) {
    // inet_pton would stop at the NUL; no address holds one.
    require(!ours, "a text with a NUL is no address");
    return 0;
  }
  in_addr address{};
  const bool libc = inet_pton(AF_INET, text.c_str(), &address) == 1;
  require(ours == libc, "isIPv4 agrees with inet_pton");
  if (ours) {
    char back[INET_ADDRSTRLEN];
    require(inet_ntop(AF_INET, &address, back, sizeof back) != nullptr && text == back,
            "an accepted address is written back as it was given");
  }
  return 0;
}
