// Sending content. An upload begins only when no change in the journal concerns the file or a
// folder above it, so it goes to the row's own key; and no change moves that path until it ends.
#include <algorithm>

#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "store/change_sender.h"
#include "store/files_db.h"

namespace {

// How long after its last change a file is sent.
constexpr Milliseconds UPLOAD_DELAY = 2s;

}  // namespace

void FilesDB::queue_upload(const std::string& key, Row row, int64_t first_changed) {
  Lock lock(db_mutex);
  // The server would be left with a mix of two versions.
  cancel_active_request(row.cache_file, first_changed);
  row.operation = OP_WRITE;
  row.dirty = now_seconds();
  row.revision = ++last_revision_;
  const bool at_once =
      should_stream(row) ||
      (!row.open && std::cmp_greater_equal(row.cached_size, connection_->cache_max_size()));
  row.schedule = {steady_now() + (at_once ? 0ms : UPLOAD_DELAY)};
  rows_.put(key, std::move(row));
  retry_parents(key);
  if (at_once) wake_workers();
}

void FilesDB::cancel_active_request(const std::string& cache_file, int64_t first_changed) {
  Lock lock(db_mutex);
  for (Upload& upload : uploads_) {
    if (upload.row.cache_file == cache_file && first_changed < upload.row.size)
      upload.cancel = true;
  }
}

void FilesDB::finish_writing(OpenFile& file) {
  Lock lock(db_mutex);
  // A file that has been closed is not put at risk for the sake of whoever opens it next.
  file.written_in_order = rows_.find(file.key)->size == 0;
  const auto upload = std::ranges::find_if(
      uploads_, [&](const Upload& it) { return it.streaming && it.source == file.cache; });
  if (upload == uploads_.end()) return;
  file.cache->set_donewriting(true);

  // A back-end that needs the length first has had the whole file put into the cache. That makes
  // it an upload like any other, which outlives a failure or a crash.
  if (!file.cache->end_stream_if_cached()) return;
  upload->streaming = false;
  upload->row.size = INT64_MAX;  // its source would grow with the file, so every write stops it
  rows_.update(file.key, [](Row& row) {
    row.operation = OP_WRITE;
    row.cached_size = row.size;
  });
  save();
}

void FilesDB::wait_for_closed_streams() {
  Lock lock(db_mutex);
  progress_.wait(lock, [this] {
    return std::ranges::none_of(
        uploads_, [](const Upload& it) { return it.streaming && it.source->donewriting(); });
  });
}

bool FilesDB::should_stream(const Row& row) {
  return row.open && row.open->writers > 0 && row.open->written_in_order && mofs_online &&
         !stalled_ && row.operation != OP_WRITE_ERROR && row.unsent() &&
         std::cmp_greater(row.cached_size, connection_->cache_max_filesize());
}

bool FilesDB::is_uploading(const Row& row) const {
  return std::ranges::any_of(
      uploads_, [&](const Upload& upload) { return upload.row.cache_file == row.cache_file; });
}

// While a namesake is still to be moved or deleted, the upload would land on it and share its fate.
int64_t FilesDB::upload_awaits(const std::string& key) const {
  int64_t awaits = awaits_along(key);
  for (const std::string& other : rows_.namesakes(key)) awaits = std::max(awaits, awaits_at(other));
  return awaits;
}

std::optional<std::string> FilesDB::next_upload() {
  const Milliseconds now = steady_now();
  for (auto at = rows_.uploads().begin(); at != rows_.uploads().end() && at->first <= now;) {
    const std::string key = (at++)->second;
    if (const int64_t awaits = upload_awaits(key)) {
      // That takes it off the agenda until the journal has got so far.
      rows_.update(key, [&](Row& row) { row.awaits = awaits; });
    } else if (std::ranges::find(uploads_, key, &Upload::path) == uploads_.end()) {
      return key;
    }
  }
  return std::nullopt;
}

bool FilesDB::op_process_upload(Lock& lock) {
  const auto key = next_upload();
  if (!key) return false;
  if (rows_.find(*key)->streaming()) return check_stream(lock, *key);
  const Rescue rescue = rescue_orphans(lock, [&](const std::string& path) { return path == *key; });
  if (rescue == Rescue::LATER) {
    rows_.update(*key, [](Row& row) { row.schedule.due = steady_now() + UPLOAD_DELAY; });
  }
  if (rescue != Rescue::NONE_DUE) return true;
  // A namesake may have come with a listing, or with a change that was undone.
  if (isTempID(parent_id_of(*key)) || (isTempID(rows_.find(*key)->id) && has_namesake(*key))) {
    refuse_upload(*key);
    return true;
  }

  const Row before = *rows_.find(*key);
  const bool streamed = should_stream(before);
  Row row = before;
  row.offered = true;
  if (streamed) row.operation = OP_WRITE_STREAMING;
  // Nothing is sent that the database could not tell of after a crash.
  const auto source = streamed ? row.open->cache : CacheFD::open(cache_path(row));
  if (!source || !put(*key, row, true)) {
    rows_.put(*key, before);
    rows_.update(*key, [](Row& kept) { kept.schedule.due = steady_now() + UPLOAD_DELAY; });
    return true;
  }

  const auto upload = uploads_.emplace(uploads_.end());
  upload->path = *key;
  upload->parent_id = parent_id_of(*key);
  upload->row = before;
  upload->source = source;
  upload->streaming = streamed;
  source->set_size(row.size);
  source->set_mtime(row.mtime);
  source->set_upload_position(0);
  if (streamed) {
    ++row.open->refcount;
    source->begin_streaming();
  }

  const ConnectionResult result =
      attempt(lock, "Uploading " + basename_from_path(*key), [&] { return send(*upload); });
  source->set_uploading(false);
  if (result.success()) finish_upload(*upload, result.ro().id);
  if (upload->streaming) end_stream(*upload, result.success());
  if (streamed) release_data(*before.open);
  if (!result.success()) fail_upload(*upload, result);
  close_downloads(*key);
  uploads_.erase(upload);
  return true;
}

ConnectionResult FilesDB::send(Upload& upload) {
  // After a lost answer or a refusal, the server's file of this name may not be the one we know.
  std::string id = upload.row.id;
  const bool maybe_created = upload.row.offered && isTempID(id) && connection_->is_id_based();
  if (maybe_created || upload.row.schedule.failures > 0) {
    const ConnectionResult found = look_up(*connection_, upload.path, upload.parent_id, id);
    if (found.success()) {
      if (found.ro().isdir == KIND_FOLDER) return CONFLICT;
      id = found.ro().id;
    } else if (found.error_code() == NOT_FOUND) {
      id = make_temp_id();
    } else if (maybe_created || is_outage(found)) {
      return found;
    }
  }
  const ConnectionResult sent =
      connection_->upload(upload.path, id, parent_argument(*connection_, upload.parent_id),
                          upload.source, &upload.cancel);
  if (sent.success())
    upload.stored = stored_entry(*connection_, upload.path, upload.parent_id, sent);
  return sent;
}

void FilesDB::finish_upload(const Upload& upload, const std::string& id) {
  stalled_ = false;
  note_settled(upload.path);
  const auto key = journal_.assign_id(upload.path, id);
  if (!key) return;
  rows_.update(*key, [&](Row& row) {
    row.id = id;
    row.offered = false;
    row.download_url.clear();
    // The server may date the file by its arrival; the next listing must not take another
    // client's version of the same size for ours.
    row.learn_server_copy(upload.stored, upload.source ? upload.source->size() : upload.row.size);
    if (row.revision != upload.row.revision) return;
    row.operation.clear();
    row.dirty = 0;
    row.schedule = {};
  });
}

void FilesDB::fail_upload(const Upload& upload, ConnectionResult result) {
  const auto key = journal_.key_of(upload.path);
  const Row* row = key ? rows_.find_live(*key) : nullptr;
  if (upload.cancel || !row || row->operation != OP_WRITE) return;

  // The first conflict may only be a file of that name that we have not heard of.
  if (result.error_code() == CONFLICT && row->schedule.failures == 0) result = GENERIC_ERROR;
  Verdict verdict = Verdict::LATER;
  rows_.update(*key, [&](Row& failed) { verdict = judge(result, failed.schedule); });
  if (stalled_) return;
  log_http("Uploading error ", upload.path);
  if (verdict == Verdict::REFUSED) refuse_upload(*key);
  // Its folder may be gone.
  if (row->schedule.failures <= 2) stale_folders_.emplace(parent_key(*key));
}

void FilesDB::refuse_upload(const std::string& key) {
  rows_.update(key, [](Row& row) { row.operation = OP_WRITE_ERROR; });
  report("Could not upload " + key + "; it is kept on this computer");
}

void FilesDB::end_stream(const Upload& upload, bool succeeded) {
  const std::string key = upload.row.open->key;
  // The writer of a deleted file loses nothing, so it goes on as on a local disk.
  upload.source->end_streaming(!succeeded && !is_orphan(key));
  if (succeeded) {
    forget_streamed(key);
  } else if (!is_orphan(key)) {
    lose_stream(key);
  }
}

// Only the server has all of the content now.
void FilesDB::forget_streamed(const std::string& key) {
  rows_.update(key, [this](Row& row) {
    drop_content(row);
    if (row.sync_state == SYNC_HELD) row.sync_state = SYNC_REQUESTED;
  });
}

// A crash came during a stream, or before the word that it had ended could be stored. The server
// holds the file whole only in the latter case.
bool FilesDB::check_stream(Lock& lock, const std::string& key) {
  const Row row = *rows_.find(key);
  const std::string parent_id = parent_id_of(key);
  const ConnectionResult found = attempt(lock, "Checking " + basename_from_path(key), [&] {
    return look_up(*connection_, key, parent_id, row.id);
  });
  const Row* now = rows_.find(key);
  if (!now || !now->streaming() || now->open || now->revision != row.revision) return true;

  Schedule schedule = now->schedule;
  const bool answered = found.success() || found.error_code() == NOT_FOUND;
  // The size that was stored may be that of a part, which a server that writes a file as it comes
  // shows at its name. A file that the server had before may still be there, of the same size:
  // what the server last said of it tells the two apart, else the time that the upload sent, where
  // the server keeps it.
  const RepoObject& entry = found.ro();
  const bool ours =
      connection_->shows_only_whole_uploads() &&
      (isTempID(row.id) ||
       (row.knows_server_copy() ? entry.mtime != row.server_mtime || entry.size != row.server_size
                                : connection_->is_mtime_preserved() && entry.mtime == row.mtime));
  if (found.success() && entry.isdir == KIND_FILE && entry.size == row.size && ours) {
    finish_upload(
        {.path = key, .parent_id = parent_id, .row = row, .source = nullptr, .stored = entry},
        entry.id);
    forget_streamed(key);
  } else if (answered || judge(found, schedule) == Verdict::REFUSED) {
    lose_stream(key);
  } else {
    rows_.update(key, [&](Row& later) { later.schedule = schedule; });
  }
  return true;
}

// Part of the content is in neither place. A file that the server had before comes back with the
// next listing; what it may have of a new one is deleted.
void FilesDB::lose_stream(const std::string& key) {
  report("Could not upload " + key + "; it must be written again");
  if (isTempID(rows_.find(key)->id)) return unlink(key);
  discard(key);
  stale_folders_.emplace(parent_key(key));
}
