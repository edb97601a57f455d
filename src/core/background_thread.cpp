#include "core/background_thread.h"

#include "core/log.h"

namespace {
constexpr Milliseconds PAUSE_AFTER_EXCEPTION = 1s;
}

bool run_guarded(std::string_view what, const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (const std::exception& error) {
    print_error(what, ": ", error.what());
  } catch (...) {
    print_error(what, ": unknown exception");
  }
  return false;
}

BackgroundThread::BackgroundThread(std::string name, Milliseconds first_pause, Step step)
    : thread_(&BackgroundThread::run, this, std::move(name), first_pause, std::move(step)) {}

BackgroundThread::~BackgroundThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void BackgroundThread::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  changed_.notify_one();
}

void BackgroundThread::run(const std::string& name, Milliseconds pause, const Step& step) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wait_for(changed_, lock, pause, [this] { return woken_ || stopping_; });
      if (stopping_) return;
      woken_ = false;
    }
    if (!run_guarded(name, [&] { pause = step(); })) pause = PAUSE_AFTER_EXCEPTION;
  }
}
