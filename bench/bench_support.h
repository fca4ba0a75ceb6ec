#pragma once

// What every benchmark shares: the quick mode of the test run, medians, and the goal printed
// beside a figure.

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tessaril::bench {

// `--quick`: few rounds and small counts, so `make test` sees the benchmark run to its end. The
// figures of a quick run mean nothing.
inline bool quickMode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--quick") return true;
  }
  return false;
}

// The value below which the share `p` of `values` lies (0.5: the median).
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

inline double median(std::vector<double> values) {
  return percentile(std::move(values), 0.5);
}

// "goal <= 1.20 x: holds" beside a figure; `text` says what the goal is.
inline const char* verdict(bool holds) {
  return holds ? "holds" : "MISSED";
}

}  // namespace tessaril::bench
