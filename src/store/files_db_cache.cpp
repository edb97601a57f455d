// Open files, filling the cache, and keeping it within its limit.
//
// A cache file holds the leading `cached_size` bytes of its entry, and past them the pieces that
// reads far into the file fetched, which its row keeps a record of. It counts only while it is
// exactly as long as they say. With unsent content it holds the whole file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ranges>

#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/random.h"
#include "platform/private_files.h"
#include "store/change_sender.h"
#include "store/files_db.h"

namespace {

constexpr size_t CACHE_NAME_LENGTH = 10;
constexpr int64_t PIECE_SIZE = 1 << 20;
constexpr Milliseconds ROOM_PASS = 500ms;
constexpr int MOST_ROOM_PASSES = 30;
constexpr int SLOW_ROOM_PASSES = 10;

bool is_cache_file_name(const std::string& name) {
  return name.size() == CACHE_NAME_LENGTH &&
         name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

}  // namespace

std::string FilesDB::new_cache_file() const {
  for (;;) {
    std::string name = random_string(CACHE_NAME_LENGTH);
    if (::access((cache_folder_ + name).c_str(), F_OK) != 0) return name;
  }
}

std::shared_ptr<OpenFile> FilesDB::open_fd(const std::string& key) {
  Lock lock(db_mutex);
  const Row* found = rows_.find_live(key);
  if (!found || found->is_shortcut()) {
    errno = found ? EPERM : ENOENT;
    return nullptr;
  }
  if (!found->open) {
    Row row = *found;
    if (row.cache_file.empty()) row.cache_file = new_cache_file();
    auto cache = CacheFD::open(cache_path(row));
    if (!cache) return nullptr;
    row.open = std::make_shared<OpenFile>();
    row.open->handle = ++last_handle_;
    row.open->cache = std::move(cache);
    row.open->written_in_order = row.size == 0;
    open_files_[last_handle_] = row.open;
    rows_.put(key, std::move(row));
  }
  ++found->open->refcount;
  return found->open;
}

void FilesDB::release_data(OpenFile& file) {
  Lock lock(db_mutex);
  if (--file.refcount > 0) return;
  if (!file.download_path.empty()) connection_->close(file.download_path);

  const std::string key = file.key;
  const auto keep_alive = open_files_.extract(file.handle);
  Row row = *rows_.find(key);
  row.open.reset();
  row.last_used = steady_now();
  pieces_found_no_room_ = false;
  if (is_orphan(key)) {
    drop_content(row);
    rows_.erase(key);
  } else {
    rows_.put(key, std::move(row));
  }
  if (!dropped_files_.empty()) save();
}

std::shared_ptr<OpenFile> FilesDB::cache_fd_from_fh(uint64_t handle) {
  Lock lock(db_mutex);
  const auto found = open_files_.find(handle);
  return found == open_files_.end() ? nullptr : found->second;
}

std::shared_ptr<OpenFile> FilesDB::cache_fd_from_path(const std::string& key) {
  Lock lock(db_mutex);
  const Row* row = rows_.find(key);
  return row ? row->open : nullptr;
}

std::shared_ptr<OpenFile> FilesDB::find_hidden(const std::string& hidden_name) {
  Lock lock(db_mutex);
  for (const auto& file : open_files_ | std::views::values) {
    if (file->hidden_name == hidden_name) return file;
  }
  return nullptr;
}

std::shared_ptr<OpenFile> FilesDB::find_superseded(const std::string& key) {
  Lock lock(db_mutex);
  for (const auto& file : open_files_ | std::views::values) {
    if (file->superseded && file->superseded_key == key) return file;
  }
  return nullptr;
}

std::string FilesDB::cachefile_for_path(const std::string& key) {
  Lock lock(db_mutex);
  const Row* row = rows_.find(key);
  return row && row->has_cache_file() ? cache_path(*row) : "";
}

Row FilesDB::row_of(OpenFile& file) {
  Lock lock(db_mutex);
  Row row = *rows_.find(file.key);
  if (!row.unsent() && std::cmp_not_equal(file.cache->cache_file_size_local(), row.cached_end())) {
    drop_content(row);
    rows_.put(file.key, row);
  }
  return row;
}

int FilesDB::fetch(OpenFile& file, int64_t end) {
  int error = EIO;
  return fetch_prefix(file, end, error).success() ? 0 : -error;
}

// Sets `cache_error` when it was the cache file that failed.
ConnectionResult FilesDB::fetch_prefix(OpenFile& file, int64_t end, int& cache_error) {
  for (;;) {
    // Taken piece by piece, so that a reader goes on as soon as its own bytes are there.
    std::lock_guard fetching(file.fetch_mutex);
    ConnectionResult result = check_version(file, false);
    if (!result.success()) return result;
    const Row row = row_of(file);
    if (row.cached_size >= std::min(end, row.size)) return SUCCESS;
    result = fetch_piece(file, row, cache_error);
    // The reply came from another version than the prefix.
    if (result.error_code() == CONFLICT) result = check_version(file, true);
    if (!result.success()) return result;
  }
}

ConnectionResult FilesDB::confirm_version(OpenFile& file) {
  {
    Lock lock(db_mutex);
    if (!needs_confirming(file, row_of(file))) return SUCCESS;
  }
  std::lock_guard fetching(file.fetch_mutex);
  return check_version(file, false);
}

// Whether the server's entry at the file's path tells of the content that its row describes.
bool FilesDB::can_confirm(const OpenFile& file, const Row& row) const {
  return !row.pending() && !is_orphan(file.key) && !file.superseded;
}

// A prefix that an earlier open cached may be of a version that the server has replaced since,
// and that no listing has told of yet.
bool FilesDB::needs_confirming(const OpenFile& file, const Row& row) const {
  return file.confirmed_revision != row.revision && (row.cached_size > 0 || row.keeps_pieces()) &&
         row.cached_size < row.size && can_confirm(file, row);
}

// Looks the file up, and takes what the server has for its version. `known_changed`: a reply has
// shown that it is another than the one begun, whatever the listing shows.
ConnectionResult FilesDB::check_version(OpenFile& file, bool known_changed) {
  Lock lock(db_mutex);
  const Row row = row_of(file);
  if (!known_changed && !needs_confirming(file, row)) return SUCCESS;
  // Then nothing tells which version the name gives now, and the bytes are not to be had.
  if (!can_confirm(file, row)) return GENERIC_ERROR;
  if (!mofs_online) return NETWORK_ERROR;
  const VisitScope visit(*this, lock, file.key);
  const ConnectionResult found = look_up_version(file, row, lock, visit->path, known_changed);
  if (rows_.find(file.key)->revision != row.revision) return SUCCESS;  // it is another already
  if (!found.success()) return found;
  file.confirmed_revision = row.revision;
  file.confirmed_version.clear();
  file.confirmed_before_download = true;
  return SUCCESS;
}

// Needs `db_mutex`, which it lets go meanwhile. Looks the file up at `path` and takes in what the
// server tells of it: the row's revision then shows whether that is another version.
ConnectionResult FilesDB::look_up_version(const OpenFile& file, const Row& row, Lock& lock,
                                          const std::string& path, bool known_changed) {
  const std::string parent_id = parent_id_of(file.key);
  lock.unlock();
  ConnectionResult found = GENERIC_ERROR;
  run_guarded("Checking " + path, [&] { found = look_up(*connection_, path, parent_id, row.id); });
  lock.lock();
  if (found.success() && rows_.find(file.key)->revision == row.revision) {
    merge_changed(file.key, found.ro(), known_changed);
  }
  return found;
}

// Appends the next piece to the cached prefix, unless the content changes meanwhile. What is kept
// already costs no request, and a piece that reaches kept bytes ends where they begin.
ConnectionResult FilesDB::fetch_piece(OpenFile& file, const Row& row, int& cache_error) {
  const int64_t offset = row.cached_size;
  const int64_t piece_end = std::min(offset - offset % PIECE_SIZE + PIECE_SIZE, row.size);
  const int64_t held = row.held_from(offset, piece_end);
  const bool kept = held > offset;
  const int64_t length = (kept ? held : std::min(piece_end, row.next_kept(offset))) - offset;
  const auto piece = std::make_unique_for_overwrite<char[]>(kept ? 0 : length);
  const ConnectionResult result = kept ? SUCCESS : download(file, row, piece.get(), offset, length);

  Lock lock(db_mutex);
  if (rows_.find(file.key)->revision != row.revision) return SUCCESS;
  if (!result.success()) return result;
  if (!kept && !store_piece(file, piece.get(), offset, length, cache_error)) return GENERIC_ERROR;
  rows_.update(file.key, [&](Row& current) {
    current.cached_size = offset + length;
    current.absorb_kept_pieces();
  });
  return SUCCESS;
}

int FilesDB::fetch_pieces(OpenFile& file, int64_t offset, int64_t end) {
  int error = EIO;
  const int64_t piece_size = connection_->far_read_block();
  for (int64_t start = offset - offset % piece_size; start < end;) {
    std::lock_guard fetching(file.fetch_mutex);
    ConnectionResult result = check_version(file, false);
    if (result.success()) result = keep_pieces(file, start, end, error);
    // The reply came from another version than the pieces and the prefix.
    if (result.error_code() == CONFLICT) result = check_version(file, true);
    if (!result.success()) return -error;
  }
  return 0;
}

// Fetches the next pieces from `start` on that the cache file lacks of those that [start, end)
// touches, in one download, into the cache file past the prefix, unless the content changes
// meanwhile. Moves `start` past them, and past those that are there already. The pieces are of the
// size that the back-end fetches far into a file, as many in a row as the read needs: a larger
// piece would only keep its reader waiting for the rest.
ConnectionResult FilesDB::keep_pieces(OpenFile& file, int64_t& start, int64_t end,
                                      int& cache_error) {
  const Row row = row_of(file);
  const int64_t piece_size = connection_->far_read_block();
  const auto next_piece = [&](int64_t offset) { return offset - offset % piece_size + piece_size; };
  end = std::min(end, row.size);
  int64_t first = std::max(start, row.cached_size);
  while (first < end && row.holds(first, std::min(next_piece(first), row.size))) {
    first = next_piece(first);
  }
  int64_t last = first;
  while (last < end && !row.holds(last, last + 1)) last = next_piece(last);
  last = std::min({last, row.next_kept(first), row.size});
  start = first;
  if (first >= end) return SUCCESS;
  const int64_t length = last - first;
  {
    Lock lock(db_mutex);
    if (!has_cache_room(length)) {
      cache_error = ENOSPC;
      return GENERIC_ERROR;
    }
  }
  const auto piece = std::make_unique_for_overwrite<char[]>(length);
  const ConnectionResult result = download(file, row, piece.get(), first, length);

  Lock lock(db_mutex);
  if (rows_.find(file.key)->revision != row.revision) return SUCCESS;
  if (!result.success()) return result;
  if (!store_piece(file, piece.get(), first, length, cache_error)) return GENERIC_ERROR;
  rows_.update(file.key, [&](Row& current) { current.keep_piece(first, last); });
  start = last;
  return SUCCESS;
}

// Needs `db_mutex`. Whether `length` more bytes leave the cache within its limit, once the copies
// least recently used have made room where that is needed.
bool FilesDB::has_cache_room(int64_t length) {
  const uint64_t limit = connection_->cache_max_size();
  const auto fits = [&] { return evictable_bytes() + length <= limit; };
  if (fits() || std::cmp_greater(length, limit)) return fits();
  // What open files hold can't be evicted; until one is closed, a search would find no more room.
  if (pieces_found_no_room_) return false;
  // Somewhat more than needed, or each of the next pieces would search the rows again.
  evict_down_to(std::min<uint64_t>(limit - length, limit - limit / 10));
  save();
  pieces_found_no_room_ = !fits();
  return fits();
}

// Needs `db_mutex`. Sets `cache_error` when the cache file can't take the piece; what it held past
// the prefix is then dropped.
bool FilesDB::store_piece(OpenFile& file, const char* piece, int64_t offset, int64_t length,
                          int& cache_error) {
  const bool has_room = make_disk_room();
  // The stored rows name a cache file before it holds anything: after a crash, a copy that they
  // don't name could not be told from a file of the user's.
  if (rows_.find(file.key)->cached_bytes() == 0) save();
  std::lock_guard writing(cache_write_mutex);
  errno = ENOSPC;  // also the reason for a short write
  if (has_room && file.cache->write_data(piece, length, offset) == length) return true;
  cache_error = errno;
  file.cache->truncate(rows_.find(file.key)->cached_size);
  rows_.update(file.key, [](Row& current) { current.kept_pieces.clear(); });
  return false;
}

ConnectionResult FilesDB::download(OpenFile& file, const Row& row, char* buffer, int64_t offset,
                                   int64_t length) {
  if (!mofs_online) return NETWORK_ERROR;
  Lock lock(db_mutex);
  const VisitScope visit(*this, lock, file.key);
  const Row current = *rows_.find(file.key);
  // The place of a deleted file may hold another by now.
  const bool gone = is_orphan(file.key) && !file.server_copy;
  if (gone || current.unsent() || current.revision != row.revision) return NOT_FOUND;

  const std::string& address = current.download_url.empty() ? current.id : current.download_url;
  const auto download_from = [&](const std::string& path) -> ConnectionResult {
    const std::string previous = std::exchange(file.download_path, path);
    if (!previous.empty() && previous != path) connection_->close(previous);
    lock.unlock();
    int32_t got = 0;
    ConnectionResult result = GENERIC_ERROR;
    run_guarded("Downloading " + path, [&] {
      result = connection_->download(path, address, buffer, offset, length, row.size, &got);
    });
    const std::string version = connection_->downloaded_version(path);
    lock.lock();
    if (result.success() && got != length) return GENERIC_ERROR;
    if (!result.success() || rows_.find(file.key)->revision != row.revision) return result;
    // Another client may have replaced the file between the look-up that confirmed what the cache
    // holds and this download.
    if (file.confirmed_before_download) {
      const ConnectionResult confirmed = confirm_after_download(file, row, lock, path);
      if (!confirmed.success() || rows_.find(file.key)->revision != row.revision) return confirmed;
    }
    return take_version(file, row, version) ? result : CONFLICT;
  };
  const ConnectionResult result = download_from(visit->path);
  const bool moved = result.error_code() == NOT_FOUND && visit->perhaps_moved_to;
  return moved ? download_from(*visit->perhaps_moved_to) : result;
}

// Needs `db_mutex`, which it lets go meanwhile. Whether the server still has, after the first
// download since the look-up that confirmed what the cache holds, the version that that look-up
// found, so that the download's bytes are of it too. A row of the volume takes in what the server
// tells, and a new revision then has the caller drop the bytes; or the file's readers keep the
// version that they had, and get none of these. Of a file that the volume has deleted while it was
// open, the row is no longer the name's, and only tells whether the server's copy is the same.
ConnectionResult FilesDB::confirm_after_download(OpenFile& file, const Row& row, Lock& lock,
                                                 const std::string& path) {
  if (can_confirm(file, row)) {
    const ConnectionResult found = look_up_version(file, row, lock, path, false);
    if (file.superseded) return GENERIC_ERROR;
    // A new revision holds nothing yet that another version's bytes could join.
    if (found.success() || rows_.find(file.key)->revision != row.revision) {
      file.confirmed_before_download = false;
    }
    return found;
  }
  const auto key = journal_.key_of(path);
  const std::string parent_id = parent_id_of(key ? *key : path);
  lock.unlock();
  ConnectionResult found = GENERIC_ERROR;
  run_guarded("Checking " + path, [&] { found = look_up(*connection_, path, parent_id, row.id); });
  lock.lock();
  if (!found.success()) return found;
  if (row.is_changed_on_server(found.ro())) return GENERIC_ERROR;
  file.confirmed_before_download = false;
  return SUCCESS;
}

// Whether bytes of that version may join those that the open file has had. The first download
// after an empty prefix, or after a look-up, names the version that the others must have.
bool FilesDB::take_version(OpenFile& file, const Row& row, const std::string& version) {
  if (file.confirmed_revision != row.revision) {
    if (needs_confirming(file, row)) return false;
    file.confirmed_revision = row.revision;
    file.confirmed_version = version;
    file.confirmed_before_download = false;
  } else if (file.confirmed_version.empty()) {
    file.confirmed_version = version;
  }
  return version.empty() || version == file.confirmed_version;
}

void FilesDB::close_downloads(const std::string& path) {
  connection_->close(path);
  for (const auto& file : open_files_ | std::views::values) {
    if (is_within(file->download_path, path)) connection_->close(file->download_path);
  }
}

// An open file keeps its cache file, emptied, or later writes would go to one that no row names.
void FilesDB::drop_content(Row& row) {
  if (row.open) {
    std::lock_guard writing(cache_write_mutex);
    row.open->cache->truncate(0);
    row.open->written_in_order = false;
  } else {
    if (row.has_cache_file()) dropped_files_.push_back(cache_path(row));
    row.cache_file.clear();
  }
  row.cached_size = 0;
  row.kept_pieces.clear();
  row.revision = ++last_revision_;
}

void FilesDB::unlink_data(const std::string& path) {
  std::lock_guard writing(cache_write_mutex);
  ::unlink(path.c_str());
}

// The record of the pieces kept past a prefix lives only as long as the process, so a cache file
// that is longer than its prefix holds bytes that no limit of the cache counts any more. Only the
// copies that eviction could drop are cut: what else a cache file holds may be the only copy.
void FilesDB::drop_forgotten_pieces() {
  std::error_code error;
  for (const std::string& key : rows_.descendants("")) {
    const Row& row = *rows_.find(key);
    if (!row.has_cache_file() || row.unsent() || row.pending() || row.sync_state != SYNC_NONE) {
      continue;
    }
    const std::string path = cache_path(row);
    const auto length = std::filesystem::file_size(path, error);
    if (!error && std::cmp_greater(length, row.cached_size)) {
      std::lock_guard writing(cache_write_mutex);
      std::filesystem::resize_file(path, row.cached_size, error);
    }
  }
}

// A crash leaves the cache files of orphans, and of rows that were not stored yet; a database that
// was deleted or emptied names none at all. Which of them hold the only copy of a file can't be
// told any more, so they are put where the user finds them.
void FilesDB::keep_stray_cache_files() {
  std::set<std::string> named;
  for (const std::string& key : rows_.subtree("")) named.insert(rows_.find(key)->cache_file);
  for (const std::string& key : rows_.set_aside()) named.insert(rows_.find(key)->cache_file);
  bool kept = false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(cache_folder_)) {
    const std::string name = entry.path().filename();
    if (!is_cache_file_name(name) || named.contains(name)) continue;
    if (entry.file_size(error) == 0) {
      unlink_data(entry.path());
      continue;
    }
    platform::make_private_folder(recovered_folder_);
    std::string place = concat(recovered_folder_, "/", name);
    for (int number = 2; std::filesystem::exists(place, error); ++number) {
      place = concat(recovered_folder_, "/", name, "-", number);
    }
    std::filesystem::rename(entry.path(), place, error);
    kept |= !error;
  }
  if (kept) report("Cache files that the database did not name are kept in " + recovered_folder_);
}

uint64_t FilesDB::cache_used() {
  Lock lock(db_mutex);
  return rows_.cached_bytes();
}

bool FilesDB::make_disk_room() {
  if (disk_room_.measure()) return true;
  Lock lock(db_mutex);
  for (uint64_t limit = evictable_bytes(); limit > 0 && !disk_room_.measure();) {
    evict_down_to(limit /= 2);
    save();
    // What is left is in use or unsent.
    if (evictable_bytes() > limit) break;
  }
  return disk_room_.measure();
}

bool FilesDB::make_room_for_write(uint64_t bytes) {
  return disk_room_.has_room_for(bytes) || make_disk_room();
}

void FilesDB::evict_down_to(uint64_t limit) {
  if (evictable_bytes() <= limit) return;
  std::vector<std::pair<Milliseconds, std::string>> candidates;
  for (std::string& key : rows_.descendants("")) {
    const Row& row = *rows_.find(key);
    if (row.cached_bytes() > 0 && !row.open && !row.unsent() && row.sync_state == SYNC_NONE) {
      candidates.emplace_back(row.last_used, std::move(key));
    }
  }
  std::ranges::sort(candidates);
  for (const std::string& key : candidates | std::views::values) {
    if (evictable_bytes() <= limit) break;
    rows_.update(key, [this](Row& row) { drop_content(row); });
  }
}

void FilesDB::wait_for_cache_room(OpenFile& file) {
  Lock lock(db_mutex);
  const uint64_t limit = connection_->cache_max_size();
  const auto may_write = [&] {
    const Row& row = *rows_.find(file.key);
    if (is_uploading(row) || file.cache->stream_failed()) return true;
    if (!is_orphan(file.key) && should_stream(row)) return false;
    // No wait could make room for a file that is itself too large for the cache.
    const uint64_t own = row.cached_size;
    return evictable_bytes() <= limit + (own > connection_->cache_max_filesize() ? own : 0);
  };

  int passes = 0;
  while (!may_write() && passes < MOST_ROOM_PASSES) {
    // Somewhat more than needed, or each of the next writes would search the rows again.
    if (evictable_bytes() > limit) evict_down_to(limit - limit / 10);
    save();
    ++passes;
    wait_for(progress_, lock, ROOM_PASS, may_write);
  }
  if (passes == SLOW_ROOM_PASSES) log_http("Slow digesting a block");
  // No worker is free for the stream, so the file goes up from its cache file later.
  if (passes == MOST_ROOM_PASSES && should_stream(*rows_.find(file.key))) {
    file.written_in_order = false;
  }
}
