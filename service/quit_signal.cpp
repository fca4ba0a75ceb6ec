/*
 * Lets threads sleep until a deadline, a lasting stop or a single wake, with both flags guarded by
 * one mutex.
 */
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

void QuitSignal::wake() {
  {
    std::lock_guard lock(m);
    woken = true;
  }
  cv.notify_all();
}

bool QuitSignal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(m);
  cv.wait_until(lock, deadline, [this] { return done || woken; });
  // Uses up the wake under the lock; done stays set, so later waits return at once.
  woken = false;
  return done;
}

}  // namespace tessaril
