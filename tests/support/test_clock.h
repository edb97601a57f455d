// Replaces the clock for as long as it lives. Time stands still until the test advances it or
// some thread sleeps, which takes no real time.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/clock.h"

class TestClock : public Clock {
 public:
  TestClock() { replace(this); }
  ~TestClock() override { replace(nullptr); }

  void advance(Milliseconds time) { elapsed_ms_ += time.count(); }
  Milliseconds elapsed() const { return Milliseconds(elapsed_ms_); }

  Milliseconds wall_time() override { return wall_start_ + elapsed(); }
  Milliseconds steady_time() override { return steady_start_ + elapsed(); }
  void sleep(Milliseconds pause) override {
    advance(pause);
    std::this_thread::yield();
  }
  Milliseconds longest_block(Milliseconds remaining) override { return std::min(remaining, 1ms); }

 private:
  const Milliseconds wall_start_ = Clock::wall_time();
  const Milliseconds steady_start_ = Clock::steady_time();
  std::atomic<int64_t> elapsed_ms_ = 0;
};
