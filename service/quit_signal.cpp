#include "quit_signal.h"

namespace tessaril {

void QuitSignal::fire() {
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
}

bool QuitSignal::fired() const {
  std::lock_guard lock(m);
  return done;
}

bool QuitSignal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(m);
  return cv.wait_until(lock, deadline, [this] { return done; });
}

}  // namespace tessaril
