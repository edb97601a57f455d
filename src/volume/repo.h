// Decides when a folder is listed again. One that was never listed is listed while the caller
// waits; a known one is answered from its rows and listed shortly afterwards, after which the file
// manager is made to read it again.
//
// `pull_mutex` guards `pull_times`, `first_listings_` and the deferral slot; `reload_mutex` guards
// `reload_queue`. Neither is held during a listing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>

#include "core/background_thread.h"
#include "core/connection.h"
#include "core/lrucache.h"

class WorkingCopy;

class Repo {
 public:
  Repo(const std::string& account_folder, std::string mount_path);

  void set_working_copy(WorkingCopy* copy) { working_copy = copy; }
  void set_connection(Connection* backend) { connection = backend; }
  void description() {}

  // -1 when the back-end is not connected; else 0, also when the listing fails.
  int pull(const char* path);
  // Up to four attempts at a listing; 0 when one was stored.
  int real_pull(const std::string& key, bool synchronous);
  void trigger_reload(const std::string& key);

 private:
  bool passes_throttle(const std::string& key);
  void list(const std::string& key, bool synchronous);
  Milliseconds process_deferred_pull();
  Milliseconds process_reload_queue();

  WorkingCopy* working_copy = nullptr;
  Connection* connection = nullptr;
  const std::string mount_path;

  std::mutex pull_mutex;
  LRUCache<std::string, int64_t> pull_times;
  std::set<std::string> first_listings_;
  std::condition_variable first_listing_ended_;
  // One folder only: of a burst of reads, only the last is what someone is looking at.
  std::optional<std::string> lastPulled;
  int64_t lastPulledTime = 0;

  std::mutex reload_mutex;
  std::queue<std::string> reload_queue;
  std::optional<Milliseconds> reload_due_;  // of the queue's first folder

  BackgroundThread reload_thread;
  BackgroundThread deferred_pull_thread;
};
