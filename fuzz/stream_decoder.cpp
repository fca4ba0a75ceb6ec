// The proxy core's stream-cipher decoders (TCP stream and UDP packets): see codec_check.h.
#include "codec_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessaril::fuzz::checkCodecs(false, data, size);
  return 0;
}
