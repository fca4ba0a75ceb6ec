#pragma once

// What the harnesses share: the invariant check and read sizes that vary with the input.

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace tessaril::fuzz {

// A broken invariant is a finding like a crash: libFuzzer keeps the input that caused it.
inline void require(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

// Read sizes that vary with the input's length, so the same bytes also arrive cut differently
// (inside a character, between a CR and its LF) without the seed corpus losing its real lines.
class ReadSizes {
 public:
  explicit ReadSizes(std::size_t total) : state(total * 2654435761u + 1) {}
  std::size_t next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return 1 + (state >> 33) % 17;
  }

 private:
  unsigned long long state;
};

}  // namespace tessaril::fuzz
