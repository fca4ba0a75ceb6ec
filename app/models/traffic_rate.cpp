/*
 * Turns successive byte counter readings into per-second rates, and a rate into short text. The
 * meter remembers just the latest reading, so a result covers the interval between two consecutive
 * calls of add.
 */
#include "models/traffic_rate.h"

#include <cmath>

namespace tessaril::app {

std::optional<TrafficRates> TrafficRateMeter::add(std::uint64_t received, std::uint64_t sent,
                                                  Clock::time_point at) {
  const std::optional<Sample> last = _last;
  // Stored before the early returns, so a sample that yields no rate still becomes the base of the
  // next one.
  _last = Sample{received, sent, at};
  if (!last) return std::nullopt;
  const double seconds = std::chrono::duration<double>(at - last->at).count();
  if (seconds <= 0) return std::nullopt;
  auto rate = [seconds](std::uint64_t now, std::uint64_t before) {
    return now < before ? 0.0 : static_cast<double>(now - before) / seconds;
  };
  return TrafficRates{rate(received, last->received), rate(sent, last->sent)};
}

QString formatRate(double bytesPerSecond) {
  static const char* const kUnits[] = {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};
  double value = std::max(0.0, bytesPerSecond);
  std::size_t unit = 0;
  // Rounded as it will be shown, so 1023.7 B/s reads "1.0 KB/s" and not "1024 B/s".
  while (unit + 1 < std::size(kUnits) && std::round(value) >= 1024) {
    value /= 1024;
    ++unit;
  }
  // From 9.95 up, one decimal would round to "10.0": 9.94 KB/s reads "9.9 KB/s", while 9.96 KB/s
  // reads "10 KB/s".
  const bool tenths = unit > 0 && value < 9.95;
  return QString::number(value, 'f', tenths ? 1 : 0) + QLatin1Char(' ') +
         QLatin1String(kUnits[unit]);
}

}  // namespace tessaril::app
