#pragma once

// A one-shot stop signal for a thread that waits: the tunnel manager's health watch. It can also
// be woken early without being told to stop.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaril {

// Fired at most once; wakes every waiter, also one that starts waiting after the firing.
class QuitSignal {
 public:
  void fire();
  bool fired() const;
  // Ends the current wait, or the next one, early; the waiter is not told to stop.
  void wake();
  // True when the signal fired before `deadline`; returns early, false, when woken.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool done = false;
  mutable bool woken = false;
};

}  // namespace tessaril
