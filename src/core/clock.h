// The one source of time and pauses, so that tests can replace it.
#pragma once

#include <chrono>
#include <cstdint>

using Milliseconds = std::chrono::milliseconds;
using namespace std::chrono_literals;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Milliseconds wall_time();
  virtual Milliseconds steady_time();
  virtual void sleep(Milliseconds pause);
  // How long a thread that waits for `remaining` may block before it reads this clock again.
  virtual Milliseconds longest_block(Milliseconds remaining) { return remaining; }

  static Clock& current();
  // Null brings the system's clock back.
  static void replace(Clock* clock);
};

// Seconds since the epoch.
inline int64_t now_seconds() { return Clock::current().wall_time() / 1s; }

// For deadlines: it never jumps.
inline Milliseconds steady_now() { return Clock::current().steady_time(); }

inline void sleep_for(Milliseconds pause) { Clock::current().sleep(pause); }

// Waits until `done()` holds, at most for `limit`, and says whether it does.
template <typename Condition, typename Lock, typename Done>
bool wait_for(Condition& condition, Lock& lock, Milliseconds limit, Done done) {
  const Milliseconds deadline = steady_now() + limit;
  while (!done()) {
    const Milliseconds remaining = deadline - steady_now();
    if (remaining <= 0ms) return false;
    condition.wait_for(lock, Clock::current().longest_block(remaining));
  }
  return true;
}
