#include "volume/repo.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/descriptor.h"
#include "store/files_db.h"
#include "volume/volume_paths.h"

namespace {

constexpr size_t REMEMBERED_FOLDERS = 2000;
constexpr int64_t STAMP_RUNNING = -1;
constexpr int64_t STAMP_FAILED = 0;
constexpr int64_t THROTTLE_SECONDS = 5;
constexpr int64_t ROOT_EXTRA_SECONDS = 10;
constexpr int64_t SHAREPOINT_ROOT_EXTRA_SECONDS = 500;

constexpr int ATTEMPTS = 4;
constexpr Milliseconds ATTEMPT_PAUSE = 500ms;
// Lets the caller's answer go first, and the reads that follow it in the same second.
constexpr Milliseconds DEFERRAL_DELAY = 1s;
constexpr int BACKGROUND_LISTINGS = 4;
constexpr Milliseconds RELOAD_DELAY = 1s;

}  // namespace

bool WaitingFolders::add(const std::string& key) {
  if (!keys_.insert(key).second) return false;
  order_.emplace_back(key, steady_now());
  return true;
}

std::string WaitingFolders::take_first() {
  std::string key = std::move(order_.front().first);
  order_.pop_front();
  keys_.erase(key);
  return key;
}

Repo::Repo(const std::string&, std::string mount_path)
    : mount_path(std::move(mount_path)),
      pull_times(REMEMBERED_FOLDERS),
      reload_thread("Reloading", BackgroundThread::UNTIL_WOKEN,
                    [this] { return process_reload_queue(); }) {
  for (int thread = 0; thread < BACKGROUND_LISTINGS; ++thread) {
    deferred_pull_threads_.push_back(std::make_unique<BackgroundThread>(
        "Pulling", BackgroundThread::UNTIL_WOKEN, [this] { return process_deferred_pull(); }));
  }
}

int Repo::pull(const char* path) {
  if (!connection->is_connected()) return -1;
  const std::string key = folder_key_for(path);
  std::unique_lock lock(pull_mutex);
  if (first_listings_.contains(key)) {
    first_listing_ended_.wait(lock, [&] { return !first_listings_.contains(key); });
    return 0;
  }
  const auto folder = files_db->get_repo_object(key);
  if (!folder || folder->isdir != KIND_FOLDER || isTempID(folder->id)) return 0;

  // Whatever stamp its name has is from another folder, or from a listing that failed.
  if (folder->last_poll <= LIST_AGAIN) {
    first_listings_.insert(key);
    pull_times.put(key, STAMP_RUNNING);
    lock.unlock();
    list(key, true);
    lock.lock();
    first_listings_.erase(key);
    first_listing_ended_.notify_all();
    return 0;
  }

  if (!passes_throttle(key)) return 0;
  // The root gets no reload, so its caller waits instead.
  if (key.empty()) {
    pull_times.put(key, STAMP_RUNNING);
    lock.unlock();
    list(key, true);
    return 0;
  }
  deferred_pulls_.add(key);
  lock.unlock();
  for (const auto& thread : deferred_pull_threads_) thread->wake();
  return 0;
}

// Only a listing stamps a folder, so a deferral that has not run yet holds none back.
bool Repo::passes_throttle(const std::string& key) {
  if (deferred_pulls_.contains(key)) return false;
  const int64_t stamp = pull_times.exists(key) ? pull_times.get(key) : STAMP_FAILED;
  return stamp != STAMP_RUNNING && now_seconds() >= stamp + THROTTLE_SECONDS;
}

// The caller has stamped the folder as being listed, in the same hold of `pull_mutex` in which
// it decided to list it.
void Repo::list(const std::string& key, bool synchronous) {
  const auto stamp = [&](int64_t value) {
    std::lock_guard lock(pull_mutex);
    pull_times.put(key, value);
  };
  if (real_pull(key, synchronous) != 0) return stamp(STAMP_FAILED);
  const bool sharepoint = connection->option("type") == "sharepoint";
  const int64_t root_extra = sharepoint ? SHAREPOINT_ROOT_EXTRA_SECONDS : ROOT_EXTRA_SECONDS;
  stamp(now_seconds() + (key.empty() ? root_extra : 0));
}

int Repo::real_pull(const std::string& key, bool synchronous) {
  for (int attempt = 1; attempt <= ATTEMPTS && mofs_online; ++attempt) {
    ConnectionResult result;
    try {
      connection->sleep_for_rate();
      result = files_db->refresh(key);
    } catch (const std::exception& error) {
      print_error("real_pull Real_pull exception: ", error.what());
      continue;
    } catch (...) {
      print_error("Exception while pulling ", key);
      continue;
    }

    if (result.success()) {
      connection->reset_sleep();
      return 0;
    }
    if (result.error_code() != RATE_LIMITED) {
      if (connection->option("type") != "webdav") sleep_for(ATTEMPT_PAUSE);
    } else if (synchronous) {
      connection->back_off(attempt);
    } else {
      log_http("return out");
      return 0;
    }
  }
  return -1;
}

Milliseconds Repo::process_deferred_pull() {
  std::unique_lock lock(pull_mutex);
  if (deferred_pulls_.empty()) return BackgroundThread::UNTIL_WOKEN;
  const Milliseconds due = deferred_pulls_.first_came() + DEFERRAL_DELAY;
  if (const Milliseconds left = due - steady_now(); left > 0ms) return left;
  const std::string key = deferred_pulls_.take_first();
  pull_times.put(key, STAMP_RUNNING);
  ++background_listings_;
  lock.unlock();

  list(key, false);
  if (!contains(key, ".")) {
    std::lock_guard queueing(reload_mutex);
    if (reload_queue.add(key)) reload_thread.wake();
  }
  lock.lock();
  --background_listings_;
  return 0ms;
}

bool Repo::is_listing() {
  std::lock_guard lock(pull_mutex);
  return background_listings_ > 0 ||
         (!deferred_pulls_.empty() &&
          deferred_pulls_.first_came() + DEFERRAL_DELAY <= steady_now());
}

Milliseconds Repo::process_reload_queue() {
  std::unique_lock lock(reload_mutex);
  if (reload_queue.empty()) return BackgroundThread::UNTIL_WOKEN;
  if (!reload_due_) reload_due_ = steady_now() + RELOAD_DELAY;
  if (const Milliseconds left = *reload_due_ - steady_now(); left > 0ms) return left;
  const std::string key = reload_queue.take_first();
  reload_due_.reset();
  lock.unlock();

  // This thread calls into our own volume. Were the process killed just then, the thread would
  // wait for an answer for ever, unless its copy of the FUSE device is closed.
  platform::leave_shared_descriptors();
  trigger_reload(key);
  return 0ms;
}

void Repo::trigger_reload(const std::string& key) {
  const std::string probe = mount_path + key + "/" + RELOAD_PROBE;
  log_http("reload path: ", probe);
  ::mkdir(probe.c_str(), 0755);
  ::rmdir(probe.c_str());
}
