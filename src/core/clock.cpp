#include "core/clock.h"

#include <atomic>
#include <thread>

namespace {

std::atomic<Clock*> replacement = nullptr;

template <typename Source>
Milliseconds read() {
  return std::chrono::duration_cast<Milliseconds>(Source::now().time_since_epoch());
}

}  // namespace

Milliseconds Clock::wall_time() { return read<std::chrono::system_clock>(); }

Milliseconds Clock::steady_time() { return read<std::chrono::steady_clock>(); }

void Clock::sleep(Milliseconds pause) { std::this_thread::sleep_for(pause); }

Clock& Clock::current() {
  static Clock system;
  Clock* clock = replacement;
  return clock ? *clock : system;
}

void Clock::replace(Clock* clock) { replacement = clock; }
