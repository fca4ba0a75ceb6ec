#pragma once

// A one-shot stop signal for a thread that waits: the tunnel manager's health watch.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaril {

// Fired at most once; wakes every waiter, also one that starts waiting after the firing.
class QuitSignal {
 public:
  void fire();
  bool fired() const;
  // True when the signal fired before `deadline`.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool done = false;
};

}  // namespace tessaril
