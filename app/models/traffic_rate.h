#pragma once

// The tunnel's traffic rates from the service's byte counters, and their text.

#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tessaril::app {

// Bytes per second each way.
struct TrafficRates {
  double received = 0;
  double sent = 0;
};

// Turns counter samples into rates: the bytes since the previous sample over the time since it.
class TrafficRateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // nullopt for the first sample (and one at the very same moment as the last). A counter that
  // went down started again (a new tunnel): its rate is 0 for this sample.
  std::optional<TrafficRates> add(std::uint64_t received, std::uint64_t sent, Clock::time_point at);
  // Forgets the last sample: the next one is a first again.
  void reset() { _last.reset(); }

 private:
  struct Sample {
    std::uint64_t received;
    std::uint64_t sent;
    Clock::time_point at;
  };
  std::optional<Sample> _last;
};

// Compact: "0 B/s", "830 B/s", "9.5 KB/s", "830 KB/s", "1.2 MB/s", "12 GB/s" (1 KB = 1024 B).
// The unit symbols read the same in the app's three languages.
QString formatRate(double bytesPerSecond);

}  // namespace tessaril::app
