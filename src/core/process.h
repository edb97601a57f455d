// State and services of the process as a whole.
#pragma once

#include <atomic>
#include <functional>
#include <string>

// False in the legacy host mode. Set once during start-up.
inline std::atomic<bool> mofs_v5 = true;

// Whether the server may be asked. The network and the user each have a say, and neither can
// overrule the other.
class OnlineState {
 public:
  explicit operator bool() const { return reachable_ && enabled_; }
  bool is_enabled() const { return enabled_; }

  // What the latest transfer found.
  void set_reachable(bool reachable) { reachable_ = reachable; }
  // What the user asked for.
  void set_enabled(bool enabled) { enabled_ = enabled; }

 private:
  std::atomic<bool> reachable_ = true;
  std::atomic<bool> enabled_ = true;
};

inline OnlineState mofs_online;

// Names what must happen before the process ends: taking the mount down.
void set_exit_hook(std::function<void()> hook);

// Ends the process from any thread. No destructor runs, since other threads are still at work;
// the database needs none.
[[noreturn]] void end_process(int status);

// Tells the host why the account can't be used, and ends the process with status 0.
[[noreturn]] void fail_connection(const std::string& reason);
