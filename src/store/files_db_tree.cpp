// Creating, deleting and renaming: the rows change at once, and the journal keeps what is owed.
//
// Every name that a change in the journal concerns has a row that awaits it, if only a vacated one.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "store/files_db.h"

namespace {

// A change rests for a moment, since a temporary file is often gone again by then.
constexpr Milliseconds CHANGE_DELAY = 2s;
constexpr Milliseconds SFTP_DELETION_DELAY = 1s;

}  // namespace

FilesDB::NameCheck FilesDB::check_new_name(const std::string& key) {
  if (contains(basename_from_path(key), ":")) return NAME_REFUSED;
  const std::string type = connection_->option("type");
  // A remote path of slashes alone names the account's top level, as no remote path does.
  const bool has_remote_root =
      connection_->option("remotePath").find_first_not_of('/') != std::string::npos;
  const bool among_buckets =
      (type == "s3" || type == "swift") && parent_key(key).empty() && !has_remote_root;
  if (!among_buckets) return NAME_OK;
  const bool default_name = key.starts_with("/untitled folder") || key.starts_with("/New Folder");
  return default_name ? NAME_NEEDS_BUCKET : NAME_REFUSED;
}

bool FilesDB::has_namesake(const std::string& key, const std::string& but_for) {
  Lock lock(db_mutex);
  return std::ranges::any_of(rows_.namesakes(key), [&](const std::string& other) {
    return other != but_for && rows_.find_live(other);
  });
}

int64_t FilesDB::create_fd(const std::string& key, EntryKind kind) {
  Lock lock(db_mutex);
  if (basename_from_path(key) == RELOAD_PROBE) return VIRTUAL_FILE_HANDLE;
  const Row* parent = rows_.find_live(parent_key(key));
  const NameCheck check = check_new_name(key);
  if (check != NAME_OK || !parent || rows_.find_live(key) || has_namesake(key)) {
    errno = check != NAME_OK ? EPERM : parent ? EEXIST : ENOENT;
    return std::min(check, NAME_REFUSED);
  }

  if (!make_disk_room()) {
    errno = ENOSPC;
    return NAME_REFUSED;
  }

  Row row;
  row.id = make_temp_id();
  row.isdir = kind;
  row.permissions = LISTED_PERMISSIONS;
  row.mtime = now_seconds();
  row.sync_state = parent->sync_state;
  row.awaits = awaits_at(key);
  if (kind == KIND_FOLDER) {
    rows_.put(key, row);
    retry_parents(key);
    queue_mkdir(key);
  } else {
    row.offered = may_come_back(key);
    queue_upload(key, row, 0);
  }

  const auto file = open_fd(key);
  if (file && save()) return static_cast<int64_t>(file->handle);
  const int error = file ? ENOSPC : errno;
  if (file) release_data(*file);
  unlink(key);
  errno = error;
  return NAME_REFUSED;
}

void FilesDB::unlink(const std::string& key) {
  Lock lock(db_mutex);
  const Row* row = rows_.find_live(key);
  if (!row) return;
  int64_t awaits = row->awaits;
  if (!is_local_only(*row)) {
    awaits = journal_.append(change_for(OP_UNLINK, key, *row));
    set_aside(key, awaits);
  } else if (row->is_folder() && row->operation == OP_WRITE) {
    journal_.set_state(row->awaits, Change::WITHDRAWN);
  }
  discard(key);
  vacate(key, OP_UNLINK, awaits);
}

void FilesDB::restore(OpenFile& orphan, const std::string& key) {
  Lock lock(db_mutex);
  const std::string orphan_key = orphan.key;
  Row row = *rows_.find(orphan_key);
  row.awaits = awaits_at(key);
  if (!is_orphan(orphan_key) || rows_.find_live(key) || row.streaming()) return;
  if (!is_local_only(row)) {
    const Change* deletion = journal_.find(row.awaits);
    if (!deletion || deletion->operation != OP_UNLINK || deletion->attempted) return;
    row.id = deletion->id;
    journal_.set_state(deletion->number, Change::WITHDRAWN);
  }
  if (row.operation == OP_RENAME && row.awaits == 0) row.operation.clear();
  orphan.server_copy.reset();
  rows_.erase(orphan_key);
  rows_.put(key, row);
}

void FilesDB::rename(const std::string& from, const std::string& to) {
  Lock lock(db_mutex);
  retry_parents(to);
  const Row& row = *rows_.find(from);
  if (!row.streaming()) cancel_active_request(row.cache_file);

  // What the rename replaces is kept aside until the server has made it.
  if (renames_remotely(from, to)) {
    rename_on_server(from, to);
  } else {
    if (const Row* old = rows_.find_live(to); old && (old->is_folder() || is_local_only(*old))) {
      unlink(to);
    }
    if (row.is_folder()) {
      rename_new_folder(from, to);
    } else {
      rename_by_upload(from, to);
    }
  }
  // It may have been the name that the server refused.
  retry_tree(to);
}

bool FilesDB::renames_remotely(const std::string& from, const std::string& to) {
  Lock lock(db_mutex);
  const Row& row = *rows_.find(from);
  if (row.is_folder()) return !is_local_only(row);
  if (!row.unsent() || row.streaming()) return true;
  // The old file at the target must stay until the new content is there, as it does in an upload.
  const Row* old = rows_.find_live(to);
  return !isTempID(row.id) && (!old || is_local_only(*old));
}

void FilesDB::rename_on_server(const std::string& from, const std::string& to) {
  Change change = change_for(OP_RENAME, from, *rows_.find(from));
  change.target = to;
  change.target_parent_id = parent_id_of(to);
  const Row* old = rows_.find_live(to);
  if (old) {
    change.replaces = !is_local_only(*old);
    change.replaced_id = old->id;
    // A new folder is made once it is put back.
    if (old->is_folder() && old->operation == OP_WRITE && !change.replaces) {
      journal_.set_state(old->awaits, Change::WITHDRAWN);
    }
  } else if (!change.isdir && may_come_back(to)) {
    change.replaces = true;
    change.replaced_id = make_temp_id();
  }
  const int64_t number = journal_.append(change);
  if (old) {
    set_aside(to, number);
    discard(to);
  }
  move_rows(from, to, number, number);
  rows_.update(to, [](Row& row) {
    if (row.operation.empty()) row.operation = OP_RENAME;
    row.dirty = now_seconds();
  });
}

// The content takes the place of what the server has at the target, and leaves its own behind.
void FilesDB::rename_by_upload(const std::string& from, const std::string& to) {
  Row row = *rows_.find(from);
  int64_t awaits_from = row.awaits;
  if (!is_local_only(row)) {
    awaits_from = journal_.append(change_for(OP_UNLINK, from, row));
    set_aside(from, awaits_from, false);
  }
  // A file that a rename still owed brings here is elsewhere on the server, and stays there if that
  // rename is undone. The content can't take its place, so it is deleted.
  if (journal_.is_target(to) && rows_.find_live(to)) unlink(to);
  const Row* old = rows_.find_live(to);
  row.id = old ? old->id : make_temp_id();
  row.offered = old ? old->offered : may_come_back(to);
  row.download_url.clear();
  row.awaits = awaits_at(to);
  if (old) discard(to);
  vacate(from, OP_UNLINK, awaits_from);
  queue_upload(to, row, 0);
}

// The server has none of these folders, so they are simply made under their new names.
void FilesDB::rename_new_folder(const std::string& from, const std::string& to) {
  for (const std::string& key : rows_.subtree(from)) {
    const Row& row = *rows_.find(key);
    if (!row.is_folder() || row.operation != OP_WRITE) continue;
    journal_.set_state(row.awaits, Change::WITHDRAWN);
    rows_.update(key, [](Row& folder) { folder.operation = OP_WRITE_ERROR; });
  }
  move_rows(from, to, awaits_at(from), awaits_at(to));
}

void FilesDB::move_rows(const std::string& from, const std::string& to, int64_t awaits_from,
                        int64_t awaits_to) {
  Row row = *rows_.find(from);
  row.awaits = awaits_to;
  rename_dir(from, to);
  vacate(from, OP_RENAME_SRC, awaits_from);
  rows_.put(to, std::move(row));
}

void FilesDB::rename_dir(const std::string& from, const std::string& to) {
  for (const std::string& key : rows_.descendants(from)) {
    Row row = *rows_.find(key);
    rows_.erase(key);
    rows_.put(moved_path(key, from, to), std::move(row));
  }
}

void FilesDB::vacate(const std::string& key, const char* operation, int64_t awaits) {
  if (awaits == 0) return rows_.erase(key);
  Row row;
  row.size = -1;
  row.operation = operation;
  row.dirty = now_seconds();
  row.awaits = awaits;
  rows_.put(key, std::move(row));
}

// Keeps what the change deletes or replaces at `key`, so that its undo can put it back: a file
// with unsent bytes keeps them, unless they go elsewhere, and then it is the server's copy. The
// entry itself stays, to be discarded.
void FilesDB::set_aside(const std::string& key, int64_t change, bool with_content) {
  Row row = *rows_.find(key);
  if (row.streaming()) return;
  row.awaits = 0;
  row.schedule = {};
  if (!with_content && row.unsent()) {
    row.operation.clear();
    if (row.knows_server_copy()) {
      row.size = row.server_size;
      row.mtime = row.server_mtime;
    }
  }
  if (!with_content || !row.unsent()) {
    row.cache_file.clear();
    row.cached_size = 0;
    if (row.sync_state == SYNC_HELD) row.sync_state = SYNC_REQUESTED;
  } else if (row.open) {
    // Its readers and writers keep the orphan's, which is the same file.
    const std::string kept = new_cache_file();
    if (::link(cache_path(row).c_str(), (cache_folder_ + kept).c_str()) != 0) return;
    row.cache_file = kept;
  } else {
    cancel_active_request(row.cache_file);
    rows_.update(key, [](Row& left) { left.cache_file.clear(); });
  }
  row.open.reset();
  rows_.put(set_aside_key(change), std::move(row));
}

std::optional<Row> FilesDB::take_set_aside(int64_t change) {
  const std::string key = set_aside_key(change);
  const Row* row = rows_.find(key);
  if (!row) return std::nullopt;
  Row kept = *row;
  rows_.erase(key);
  return kept;
}

// Takes an entry off the volume without a word to the server.
void FilesDB::discard(const std::string& key) {
  for (const std::string& child : rows_.children(key)) {
    if (rows_.find_live(child)) discard(child);
    rows_.erase(child);
  }
  Row row = *rows_.find(key);
  vacate(key, OP_UNLINK, row.awaits);
  cancel_active_request(row.cache_file);
  if (row.open) {
    // Until the server hears of it, its readers can have the rest from there.
    if (!row.unsent() && !isTempID(row.id)) {
      row.open->server_copy = OpenFile::ServerCopy{key, journal_.next_number()};
    }
    rows_.put("." + random_string(16), std::move(row));
  } else {
    drop_content(row);
  }
}

// Whether the server has nothing of the entry, and nothing in the journal rests on it.
bool FilesDB::is_local_only(const Row& row) const {
  if (!isTempID(row.id)) return false;
  if (!row.is_folder()) return !row.offered;
  return row.operation == OP_WRITE_ERROR || journal_.can_withdraw(row.awaits, OP_WRITE);
}

// Whether the name is free only until a listing shows the file that an undone change left there.
bool FilesDB::may_come_back(const std::string& key) const {
  const Change* latest = journal_.find(awaits_at(key));
  return latest && latest->state == Change::UNDONE;
}

int64_t FilesDB::awaits_at(const std::string& key) const {
  const Row* row = rows_.find(key);
  return row ? row->awaits : 0;
}

// The latest change that concerns the name or a folder above it.
int64_t FilesDB::awaits_along(std::string_view key) const {
  int64_t awaits = 0;
  for (; !key.empty(); key = parent_key(key)) {
    if (const Row* row = rows_.find(key)) awaits = std::max(awaits, row->awaits);
  }
  return awaits;
}

// Where the entry with this key lies on the server now.
std::string FilesDB::server_path(const std::string& key) const {
  if (is_orphan(key)) {
    const auto& copy = rows_.find(key)->open->server_copy;
    return copy ? journal_.remote_path(copy->key, copy->before) : key;
  }
  return awaits_along(key) != 0 ? journal_.remote_path(key) : key;
}

std::string FilesDB::parent_id_of(const std::string& key) const {
  const Row* parent = rows_.find(parent_key(key));
  return parent ? parent->id : "";
}

Change FilesDB::change_for(const char* operation, const std::string& key, const Row& row) const {
  Change change;
  change.operation = operation;
  change.path = key;
  change.id = row.id;
  change.parent_id = parent_id_of(key);
  change.isdir = row.is_folder();
  change.mtime = row.mtime;
  const bool sooner = change.operation == OP_UNLINK && connection_->option("type") == "sftp";
  change.schedule.due = steady_now() + (sooner ? SFTP_DELETION_DELAY : CHANGE_DELAY);
  return change;
}

void FilesDB::queue_mkdir(const std::string& key) {
  rows_.update(key, [&](Row& folder) {
    folder.operation = OP_WRITE;
    folder.dirty = now_seconds();
    folder.awaits = journal_.append(change_for(OP_WRITE, key, folder));
  });
}

// A change below a folder that the server refused is a reason to offer that folder again.
void FilesDB::retry_parents(const std::string& key) {
  const std::string parent(parent_key(key));
  const Row* row = rows_.find(parent);
  if (!row || row->operation != OP_WRITE_ERROR) return;
  retry_parents(parent);
  queue_mkdir(parent);
}

// Queues all that was refused at or below `key` again.
void FilesDB::retry_tree(const std::string& key) {
  for (const std::string& below : rows_.subtree(key)) {
    const Row& row = *rows_.find(below);
    if (row.operation != OP_WRITE_ERROR) continue;
    if (row.is_folder()) {
      retry_parents(below);
      queue_mkdir(below);
    } else {
      queue_upload(below, row, 0);
    }
  }
}
