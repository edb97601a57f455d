// Decides when a folder is listed again. One that was never listed is listed while the caller
// waits; a known one is answered from its rows and listed shortly afterwards, after which the file
// manager is made to read it again.
//
// `pull_mutex` guards `pull_times`, `first_listings_`, `deferred_pulls_` and
// `background_listings_`; `reload_mutex` guards `reload_queue`. Neither is held during a listing.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/background_thread.h"
#include "core/connection.h"
#include "core/lrucache.h"

class WorkingCopy;

// Folders in the order they came, each once, with the time it came.
class WaitingFolders {
 public:
  // False, and nothing changes, when the folder is waiting already.
  bool add(const std::string& key);
  bool contains(const std::string& key) const { return keys_.contains(key); }
  bool empty() const { return order_.empty(); }
  Milliseconds first_came() const { return order_.front().second; }
  std::string take_first();

 private:
  std::deque<std::pair<std::string, Milliseconds>> order_;
  std::set<std::string> keys_;
};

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
  // Whether a background listing is running, or one is due; so that one can wait for the folders
  // read so far to be listed.
  bool is_listing();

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
  // Every one is listed, each by itself: a folder that is read again may be the one someone looks
  // at, however many others were read since.
  WaitingFolders deferred_pulls_;
  int background_listings_ = 0;

  std::mutex reload_mutex;
  // A folder that waits for its probe already needs none for a later listing.
  WaitingFolders reload_queue;
  std::optional<Milliseconds> reload_due_;  // of the queue's first folder

  BackgroundThread reload_thread;
  // A few, so that a listing that takes long holds up no other, and reading a thousand folders
  // starts no thousand listings at once.
  std::vector<std::unique_ptr<BackgroundThread>> deferred_pull_threads_;
};
