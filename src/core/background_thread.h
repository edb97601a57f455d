// Threads that can be stopped, and that no exception ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"

// Runs `work` and says whether it ended without an exception. One that it throws is written to
// standard error, after `what`.
bool run_guarded(std::string_view what, const std::function<void()>& work);

// Repeats a step until it is destroyed. Declare it after the fields that the step uses.
// `mutex_` guards the two flags.
class BackgroundThread {
 public:
  // The step returns how long to pause before the next one.
  using Step = std::function<Milliseconds()>;
  static constexpr Milliseconds UNTIL_WOKEN = 24h;

  BackgroundThread(std::string name, Milliseconds first_pause, Step step);
  ~BackgroundThread();

  // Ends the current pause, or the next one if a step is running.
  void wake();

 private:
  void run(const std::string& name, Milliseconds pause, const Step& step);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
};
