// The workers. Each step makes one attempt at one thing; what fails is scheduled again, so that it
// holds up nothing that does not depend on it.
#include <algorithm>
#include <limits>
#include <ranges>

#include "core/host_link.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "store/change_sender.h"
#include "store/files_db.h"

namespace {

constexpr int LEGACY_WORKERS = 4;
constexpr int MOST_TRIES = 10;
constexpr int RATE_LIMIT_BACK_OFF = 1;
// No longer than the delay of any new work, which therefore needs to wake nobody.
constexpr Milliseconds IDLE_PAUSE = 1s;
constexpr Milliseconds OUTAGE_PAUSE = 2s;
// A busy service that names no pause is left alone twice as long each time, up to this.
constexpr Milliseconds LONGEST_BUSY_PAUSE = 5min;
constexpr Milliseconds FIRST_RETRY_PAUSE = 2s;
constexpr Milliseconds LONGEST_RETRY_PAUSE = 10min;
// A worker fetches this much of a file to be kept offline before it looks for other work.
constexpr int64_t DOWNLOAD_SLICE = 64 << 20;

// `first`, doubled for each time after the first, and no longer than `longest`.
constexpr Milliseconds doubling(Milliseconds first, int times, Milliseconds longest) {
  return std::min(first * (int64_t{1} << std::clamp(times - 1, 0, 20)), longest);
}

constexpr Milliseconds retry_pause(int failures) {
  return doubling(FIRST_RETRY_PAUSE, failures, LONGEST_RETRY_PAUSE);
}

// A service that fails for minutes on end does not have the change given up meanwhile.
constexpr Milliseconds time_to_last_try() {
  Milliseconds total{0};
  for (int failures = 1; failures < MOST_TRIES; ++failures) total += retry_pause(failures);
  return total;
}
static_assert(time_to_last_try() >= 15min);

std::string status_of(const Change& change) {
  const char* doing = change.is_rename()              ? "Renaming "
                      : change.operation == OP_UNLINK ? "Deleting "
                                                      : "Creating ";
  return doing + basename_from_path(change.path);
}

}  // namespace

void FilesDB::start() {
  Lock lock(db_mutex);
  for (const std::string& message : std::exchange(unreported_, {})) report(message);
  for (int count = mofs_v5 ? 1 : LEGACY_WORKERS; count > 0; --count) {
    workers_.push_back(
        std::make_unique<BackgroundThread>("Syncing", 0ms, [this] { return worker_step(); }));
  }
  prober_ = std::make_unique<BackgroundThread>("Trying the server", OUTAGE_PAUSE, [this] {
    Lock probing(db_mutex);
    if (!mofs_online) probe_server(probing);
    return OUTAGE_PAUSE;
  });
}

void FilesDB::wake_workers() {
  for (const auto& worker : workers_) worker->wake();
}

Milliseconds FilesDB::worker_step() {
  const Milliseconds began = steady_now();
  if (work()) return 0ms;

  // What was due and could not be taken waits for another worker, which wakes this one.
  Lock lock(db_mutex);
  Milliseconds next = began + IDLE_PAUSE;
  if (const Change* first = journal_.first(); first && first->schedule.due > began) {
    next = std::min(next, first->schedule.due);
  }
  const auto upload = rows_.uploads().lower_bound({began + 1ms, ""});
  if (upload != rows_.uploads().end()) next = std::min(next, upload->first);
  return next - steady_now();
}

bool FilesDB::work() {
  Lock lock(db_mutex);
  // On a full disk every attempt would fail to be recorded, each at the cost of a transaction.
  if (!save()) return false;
  if (!mofs_online) probe_server(lock);
  const bool worked = mofs_online && (process_change(lock) || process_stale_folder(lock) ||
                                      op_process_upload(lock) || op_process_download(lock));
  if (worked) {
    save();
    progress_.notify_all();
    if (workers_.size() > 1) wake_workers();
  }
  if (reported_active_ && is_up_to_date()) {
    reported_active_ = false;
    host_link->tell_ui("MORROWLANE_INACTIVE");
    host_link->tell_ui("MORROWLANE_STATUS:Up to date");
  }
  return worked;
}

bool FilesDB::is_up_to_date() {
  Lock lock(db_mutex);
  return busy_workers_ == 0 && !journal_.first() && rows_.uploads().empty() &&
         rows_.downloads().empty() && stale_folders_.empty();
}

bool FilesDB::is_idle() {
  Lock lock(db_mutex);
  return is_up_to_date() || (busy_workers_ == 0 && (!mofs_online || stalled_));
}

void FilesDB::probe_server(Lock& lock) {
  if (!mofs_online.is_enabled() || steady_now() < next_probe_) return;
  next_probe_ = steady_now() + OUTAGE_PAUSE;
  lock.unlock();
  run_guarded("Trying the server", [this] {
    std::vector<RepoObject> entries;
    if (connection_->listdir("", "", entries).error_code() != NETWORK_ERROR) {
      mofs_online.set_reachable(true);
    }
  });
  lock.lock();
}

// Makes the request without the lock. An exception counts as its failure.
ConnectionResult FilesDB::attempt(Lock& lock, const std::string& status,
                                  const std::function<ConnectionResult()>& request) {
  if (!std::exchange(reported_active_, true)) host_link->tell_ui("MORROWLANE_ACTIVE");
  host_link->tell_ui("MORROWLANE_STATUS:" + status);
  ++busy_workers_;
  progress_.notify_all();
  lock.unlock();

  ConnectionResult result = GENERIC_ERROR;
  run_guarded(status, [&] {
    connection_->sleep_for_rate();
    result = request();
  });
  if (result.success()) connection_->reset_sleep();
  if (result.error_code() == RATE_LIMITED) connection_->back_off(RATE_LIMIT_BACK_OFF);

  lock.lock();
  --busy_workers_;
  return result;
}

// Schedules the next attempt, where there is to be one. A busy service is asked again when it
// said, or after a pause of our own, and neither costs a try.
FilesDB::Verdict FilesDB::judge(const ConnectionResult& result, Schedule& schedule) {
  stalled_ = !result.success() && is_outage(result);
  if (result.success()) return Verdict::DONE;
  const bool busy = result.error_code() == RATE_LIMITED;
  schedule.busy_answers = busy ? schedule.busy_answers + 1 : 0;
  if (busy) {
    const Milliseconds asked = result.retry_after();
    const Milliseconds own = doubling(OUTAGE_PAUSE, schedule.busy_answers, LONGEST_BUSY_PAUSE);
    schedule.due = steady_now() + (asked > 0s ? asked : own);
    return Verdict::LATER;
  }
  if (stalled_) {
    schedule.due = steady_now() + OUTAGE_PAUSE;
    return Verdict::LATER;
  }
  if (++schedule.failures >= MOST_TRIES || !result.should_retry()) return Verdict::REFUSED;
  schedule.due = steady_now() + retry_pause(schedule.failures);
  return Verdict::LATER;
}

bool FilesDB::process_change(Lock& lock) {
  if (changing_ || !journal_.first()) return false;
  const Change change = *journal_.first();
  if (change.state != Change::OWED) {
    retire_change(change.number);
    return true;
  }
  const auto affected = [&](const auto& transfer) { return change.affects(transfer.path); };
  if (change.schedule.due > steady_now() || std::ranges::any_of(uploads_, affected)) return false;
  const Rescue rescue =
      rescue_orphans(lock, [&](const std::string& path) { return change.affects(path); });
  if (const Change* owed = journal_.find(change.number); rescue == Rescue::LATER && owed) {
    Change delayed = *owed;
    delayed.schedule.due = steady_now() + OUTAGE_PAUSE;
    journal_.put(delayed);
  }
  if (rescue != Rescue::NONE_DUE) return true;

  // Nothing is sent that the database could not tell of after a crash.
  const auto record = [this](Change progress) {
    Lock recording(db_mutex);
    progress.attempted = true;
    journal_.put(progress);
    return save();
  };
  if (!record(change)) return false;
  changing_ = true;
  progress_.wait(lock, [&] { return std::ranges::none_of(visits_, affected); });
  std::optional<RepoObject> stored;
  const ConnectionResult result = attempt(lock, status_of(change), [&] {
    const ConnectionResult sent = ChangeSender(*connection_, change, record).send();
    if (sent.success() && change.is_rename() && !change.isdir) {
      stored = stored_entry(*connection_, change.target, change.target_parent_id, sent);
    }
    return sent;
  });
  changing_ = false;

  Change after = *journal_.first();
  const Verdict verdict = judge(result, after.schedule);
  journal_.put(after);
  if (verdict == Verdict::DONE) {
    finish_change(after, result.ro(), stored);
  } else if (after.moved && verdict == Verdict::REFUSED) {
    report("Could not delete the file that " + after.target + " replaces");
    // It is left beside the new one, where the volume is to show it too, also after a crash.
    const std::string folder(parent_key(after.target));
    rows_.update(folder, [](Row& row) { row.list_again(); });
    stale_folders_.insert(folder);
    finish_change(after, {});
  } else if (result.error_code() == NOT_FOUND && is_whole_here(after)) {
    // Someone else has deleted the source. The content goes up to the new name instead.
    finish_change(after, {});
    const std::string id = make_temp_id();
    if (const auto key = journal_.assign_id(after.target, id)) {
      rows_.update(*key, [&](Row& row) {
        row.id = id;
        row.offered = false;
        row.forget_server_copy();
      });
    }
  } else if (verdict == Verdict::REFUSED || result.error_code() == NOT_FOUND) {
    undo_first_change();
  }
  return true;
}

// Whether the file that the rename moves has all its content in the cache, and the server nothing
// at the target that the content would replace.
bool FilesDB::is_whole_here(const Change& rename) const {
  if (!rename.is_rename() || rename.isdir || rename.replaces) return false;
  const auto key = journal_.key_of(rename.target, rename.number);
  const Row* row = key ? rows_.find_live(*key) : nullptr;
  return row && row->unsent() && !row->streaming() && row->id == rename.id;
}

// A deleted or replaced file that is still open has the rest of its content fetched before the
// server's copy is endangered; one too large for the cache gives it up, and its readers get EIO.
FilesDB::Rescue FilesDB::rescue_orphans(Lock& lock,
                                        const std::function<bool(const std::string&)>& endangered) {
  for (const auto& file : open_files_ | std::views::values) {
    if (!is_orphan(file->key) || !file->server_copy || !endangered(server_path(file->key))) {
      continue;
    }
    const Row& row = *rows_.find(file->key);
    if (row.cached_size >= row.size || std::cmp_greater(row.size, connection_->cache_max_size())) {
      file->server_copy.reset();
      continue;
    }

    const std::shared_ptr<OpenFile> held = file;
    ++held->refcount;
    ++busy_workers_;
    lock.unlock();
    int cache_error = 0;
    const ConnectionResult result = fetch_prefix(*held, INT64_MAX, cache_error);
    lock.lock();
    --busy_workers_;
    const bool outage = is_outage(result);
    // What could not be had by now is not to be had.
    if (!outage) held->server_copy.reset();
    release_data(*held);
    return outage ? Rescue::LATER : Rescue::FETCHED;
  }
  return Rescue::NONE_DUE;
}

void FilesDB::finish_change(const Change& change, const RepoObject& made,
                            const std::optional<RepoObject>& stored) {
  retire_change(change.number);
  for (const std::string& path : {change.path, change.target, change.aside}) {
    if (path.empty()) continue;
    note_settled(path);
    close_downloads(path);
  }

  if (change.operation == OP_WRITE) {
    if (const auto key = journal_.assign_id(change.path, made.id)) {
      rows_.update(*key, [&](Row& folder) {
        folder.id = made.id;
        folder.last_poll = made.last_poll;
        folder.operation = folder.awaits != 0 ? OP_RENAME : "";
        if (folder.awaits == 0) folder.dirty = 0;
      });
    }
  } else if (change.is_rename()) {
    // An id that went with the old path is void, and a move to another drive gives a new one.
    const std::string id = !connection_->is_id_based() ? "" : made.id.empty() ? change.id : made.id;
    const auto key = id != change.id ? journal_.assign_id(change.target, id) : std::nullopt;
    if (key) {
      rows_.update(*key, [&](Row& row) {
        row.id = id;
        if (!id.empty()) row.list_again();
      });
    }
    // Some services move a file by copying it, which gives the copy a time of its own. Those
    // that rename folders move them, with what is in them.
    if (const auto moved = key ? key : journal_.key_of(change.target); moved && !change.isdir) {
      rows_.update(*moved, [&](Row& row) {
        row.learn_server_copy(stored, row.knows_server_copy() ? row.server_size : row.size);
      });
    }
    // Made once more after a power cut, it would move whatever has taken the name since.
    save_durably();
  }
}

void FilesDB::retire_change(int64_t number) {
  const bool undone = journal_.find(number)->state == Change::UNDONE;
  journal_.erase(number);
  if (std::optional<Row> kept = take_set_aside(number)) drop_content(*kept);
  for (const std::string& key : rows_.awaiting(number)) {
    if (undone) {
      const std::string parent(parent_key(key));
      rows_.update(parent, [](Row& folder) { folder.list_again(); });
      stale_folders_.insert(parent);
    }
    if (rows_.find(key)->vacated()) {
      rows_.erase(key);
      continue;
    }
    rows_.update(key, [](Row& row) {
      row.awaits = 0;
      if (row.operation == OP_RENAME) row.operation.clear();
      if (row.operation.empty()) row.dirty = 0;
    });
  }
}

bool FilesDB::process_stale_folder(Lock& lock) {
  if (stale_folders_.empty()) return false;
  const std::string key = stale_folders_.extract(stale_folders_.begin()).value();
  const ConnectionResult result =
      attempt(lock, "Checking " + (key.empty() ? "/" : key), [&] { return refresh(key); });
  // The folder itself may be gone, which its parent's listing shows.
  if (!result.success() && !is_outage(result) && !key.empty())
    stale_folders_.emplace(parent_key(key));
  return true;
}

void FilesDB::setSyncState(const std::string& key, int state) {
  Lock lock(db_mutex);
  const std::string top = key == "/" ? "" : key;
  if (!rows_.find_live(top)) return;
  if (state == SYNC_NONE) {
    for (const std::string& below : rows_.subtree(top)) {
      rows_.update(below, [](Row& row) { row.sync_state = SYNC_NONE; });
    }
  } else {
    rows_.update(top, [](Row& row) { row.sync_state = SYNC_REQUESTED; });
  }
  save();
  wake_workers();
}

bool FilesDB::op_process_download(Lock& lock) {
  std::string key;
  {
    const auto next = std::ranges::find_if(rows_.downloads(), [this](const auto& entry) {
      return !downloads_.contains(entry.second);
    });
    if (next == rows_.downloads().end() || next->first > steady_now()) return false;
    key = next->second;
  }

  downloads_.insert(key);
  const ConnectionResult result =
      attempt(lock, "Downloading " + basename_from_path(key), [&] { return keep_offline(key); });
  downloads_.erase(key);

  rows_.update(key, [&](Row& row) {
    if (row.sync_state != SYNC_REQUESTED || judge(result, row.schedule) != Verdict::REFUSED) return;
    row.sync_state = SYNC_NONE;
    row.schedule.failures = 0;
    report("Could not download " + key);
  });
  return true;
}

// Takes an entry that is to be kept offline one step further, and marks it once it is complete.
ConnectionResult FilesDB::keep_offline(const std::string& key) {
  const auto hold = [](Row& row) {
    if (row.sync_state == SYNC_REQUESTED) row.sync_state = SYNC_HELD;
  };
  Lock lock(db_mutex);
  const Row* entry = rows_.find_live(key);
  if (!entry) return SUCCESS;

  if (entry->is_folder()) {
    lock.unlock();
    const ConnectionResult listed = refresh(key);
    lock.lock();
    entry = rows_.find_live(key);
    if (!listed.success() || !entry || entry->sync_state != SYNC_REQUESTED) return listed;
    for (const std::string& child : rows_.children(key)) {
      if (!rows_.find_live(child) || connection_->in_revisions_view(child)) continue;
      rows_.update(child, [](Row& row) { row.sync_state = SYNC_REQUESTED; });
    }
  } else if (entry->isdir == KIND_FILE && !entry->is_shortcut() && !entry->unsent()) {
    const auto file = open_fd(key);
    if (!file) return GENERIC_ERROR;
    const int64_t end = row_of(*file).cached_size + DOWNLOAD_SLICE;
    lock.unlock();
    int cache_error = 0;
    const ConnectionResult fetched = fetch_prefix(*file, end, cache_error);
    lock.lock();
    if (const Row row = row_of(*file); row.cached_size == row.size) rows_.update(file->key, hold);
    release_data(*file);
    return fetched;
  }
  rows_.update(key, hold);
  return SUCCESS;
}
