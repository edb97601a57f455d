#include "core/process.h"

#include <cstdlib>
#include <mutex>

#include "core/background_thread.h"
#include "core/host_link.h"

namespace {

std::mutex exit_mutex;  // guards exit_hook; the first thread to end the process keeps it
std::function<void()> exit_hook;

}  // namespace

void set_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(exit_mutex);
  exit_hook = std::move(hook);
}

void end_process(int status) {
  exit_mutex.lock();
  if (exit_hook) run_guarded("Ending the process", exit_hook);
  std::_Exit(status);
}

void fail_connection(const std::string& reason) {
  host_link->tell_ui("MORROWLANE_CONNECT_FAILURE:" + reason);
  end_process(0);
}
