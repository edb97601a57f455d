#include <algorithm>

#include "core/log.h"
#include "core/paths.h"
#include "store/files_db.h"
#include "volume/volume_paths.h"
#include "volume/working_copy.h"

namespace {

void stamp(Row& row) {
  row.last_poll = now_seconds();
  row.mtime = row.last_poll;
}

// Fetches until the cache holds the first `length` bytes, or all there are, and then returns with
// `lock` held and the current row in `row`. 0 or -errno.
int lock_cached(FilesDB::Lock& lock, OpenFile& file, int64_t length, Row& row) {
  // Even a change within the cached prefix must not make its version the server's. Offline, the
  // file is changed as it is.
  files_db->confirm_version(file);
  for (;;) {
    lock.lock();
    row = files_db->row_of(file);
    if (file.cache->stream_failed() || file.superseded) return -EIO;
    if (row.streaming() || row.cached_size >= std::min(length, row.size)) return 0;
    lock.unlock();
    if (const int error = files_db->fetch(file, length)) return error;
  }
}

}  // namespace

int WorkingCopy::create_(const char* path, mode_t, fuse_file_info* fi) {
  const Named named = parse(path);
  if (named.attribute == OBJECT_ID_ATTRIBUTE || named.attribute.starts_with(FILE_ICON_ATTRIBUTE)) {
    fi->fh = VIRTUAL_FILE_HANDLE;
    return 0;
  }
  const std::string key = key_for(path);
  if (const int error = new_name_error(key)) return error;
  const std::string folder(parent_key(key));
  if (is_read_only(key)) return -EACCES;
  if (is_shortcut_name(key)) return -EPERM;
  if (!connection->valid_rename_name(path)) return -EIO;
  const auto parent = files_db->get_repo_object(folder);
  if (!parent || parent->isdir != KIND_FOLDER) return -ENOTDIR;
  // The upload would replace a file of this name that we have not heard of.
  if (!ensure_listed(folder)) return -EIO;

  FilesDB::Lock lock(files_db->db_mutex);
  const int64_t handle = files_db->create_fd(key, KIND_FILE);
  if (handle < 0) return errno == EEXIST ? -EPERM : -errno;
  fi->fh = handle;
  if (const auto file = files_db->cache_fd_from_fh(handle)) {
    file->writers += (fi->flags & O_ACCMODE) != O_RDONLY;
  }
  return 0;
}

int WorkingCopy::write_(const char* path, const char* data, size_t size, off_t offset,
                        fuse_file_info* fi) {
  if (path && (!connection->valid_rename_name(path) || parse(path).is_attribute)) return -EIO;
  const auto file = files_db->cache_fd_from_fh(fi->fh);
  if (!file) return -EIO;
  if (size == 0) return 0;
  // A file that was just closed may still be streaming.
  if (file->cache->donewriting()) file->cache->wait_for_stream_end(STREAM_END_WAIT);
  files_db->wait_for_cache_room(*file);
  file->cache->wait_for_room();

  // An upload sends the whole file, so all of it must be here.
  FilesDB::Lock lock(files_db->db_mutex, std::defer_lock);
  Row row;
  if (const int error = lock_cached(lock, *file, INT64_MAX, row)) return error;
  return row.streaming() ? write_to_stream(*file, std::move(row), data, size, offset)
                         : write_to_cache(*file, row, data, size, offset);
}

int WorkingCopy::write_to_cache(OpenFile& file, const Row& before, const char* data, size_t size,
                                off_t offset) {
  if (!files_db->make_room_for_write(size)) return -ENOSPC;
  const auto fail = [&](int error) {
    files_db->put(file.key, before, true);
    return -error;
  };
  // Stored first: after a crash, changed bytes must not pass for a copy of the server's.
  Row row = before;
  row.operation = OP_WRITE;
  if (!before.unsent() && !files_db->put(file.key, row, true)) return fail(ENOSPC);

  std::unique_lock writing(files_db->cache_write_mutex);
  const ssize_t written = file.cache->write_data(data, size, offset);
  const int error = errno;
  writing.unlock();
  if (written <= 0) return fail(error);

  if (offset != row.size) file.written_in_order = false;
  row.size = row.cached_size = std::max<int64_t>(row.size, offset + written);
  stamp(row);
  files_db->queue_upload(file.key, std::move(row), offset);
  return static_cast<int>(written);
}

int WorkingCopy::write_to_stream(OpenFile& file, Row row, const char* data, size_t size,
                                 off_t offset) {
  if (offset != row.size) return -EIO;
  // A deleted file's bytes go nowhere, as on a local disk.
  if (!is_orphan(file.key) && file.cache->streambuffer_putn(data, size) != size) {
    log_http("Streambuffer failed?");
    return -EIO;
  }
  row.size += static_cast<int64_t>(size);
  stamp(row);
  file.cache->set_mtime(row.mtime);
  files_db->put(file.key, std::move(row), false);
  return static_cast<int>(size);
}

int WorkingCopy::truncate_(const char* path, off_t length) {
  FilesDB::Lock lock(files_db->db_mutex);
  const Named named = parse(path);
  if (named.is_attribute) return 0;
  if (is_unchangeable(named.key)) return -EACCES;
  const auto entry = files_db->get_repo_object(named.key);
  if (entry && entry->isdir == KIND_FOLDER) return -EISDIR;
  const auto file = files_db->open_fd(named.key);
  if (!file) return -errno;
  lock.unlock();

  const int result = truncate_file(*file, length);
  files_db->release_data(*file);
  return result;
}

int WorkingCopy::ftruncate_(const char* path, off_t length, fuse_file_info* fi) {
  const auto file = files_db->cache_fd_from_fh(fi->fh);
  if (!path) return file ? truncate_file(*file, length) : -EIO;
  return file && !parse(path).is_attribute ? truncate_file(*file, length) : truncate_(path, length);
}

int WorkingCopy::truncate_file(OpenFile& file, off_t length) {
  if (length < 0) return -EINVAL;
  Row row = files_db->row_of(file);
  // The server's file may have grown since it was listed, so emptying it always counts.
  if (length == row.size && (length > 0 || row.unsent())) return 0;

  // A file that was just closed may still be streaming.
  if (file.cache->donewriting()) file.cache->wait_for_stream_end(STREAM_END_WAIT);
  FilesDB::Lock lock(files_db->db_mutex, std::defer_lock);
  if (const int error = lock_cached(lock, file, length, row)) return error;
  // What has gone up can't be taken back, and no byte is sent but by a write.
  if (row.streaming()) return -EFBIG;
  // Past the cache's limit too, as a write would be. A shorter file gives room.
  if (length > row.size && !files_db->make_disk_room()) return -ENOSPC;

  // A crash in between must find no unsent file that is shorter than its row, and no clean row
  // turned unsent over a mere prefix.
  const Row before = row;
  row.size = row.cached_size = length;
  stamp(row);
  if (before.unsent() && length < before.size) files_db->put(file.key, row, true);
  std::unique_lock writing(files_db->cache_write_mutex);
  const int error = file.cache->truncate(length) ? 0 : errno;
  writing.unlock();
  if (error) {
    files_db->put(file.key, before, true);
    return -error;
  }

  file.written_in_order = length == 0;
  files_db->queue_upload(file.key, std::move(row), 0);
  return files_db->save() ? 0 : -ENOSPC;
}

int WorkingCopy::flush_(const char*, fuse_file_info* fi) {
  const auto file = files_db->cache_fd_from_fh(fi->fh);
  if (!file) return 0;
  // The descriptor may have copies, so the stream goes on until the release.
  file->cache->wait_until_drained();
  if (file->cache->stream_failed()) return -EIO;
  FilesDB::Lock lock(files_db->db_mutex);
  return files_db->save() || file->writers == 0 ? 0 : -ENOSPC;
}

int WorkingCopy::fsync_(const char* path, int, fuse_file_info* fi) {
  const auto file = files_db->cache_fd_from_fh(fi->fh);
  if (!file) return 0;
  if (!file->cache->sync()) return -errno;
  if (const int error = flush_(path, fi)) return error;
  return files_db->save_durably() ? 0 : -EIO;
}

int WorkingCopy::release_(const char*, fuse_file_info* fi) {
  if (fi->fh == VIRTUAL_FILE_HANDLE) return 0;
  FilesDB::Lock lock(files_db->db_mutex);
  const auto file = files_db->cache_fd_from_fh(fi->fh);
  if (!file) return -EPERM;

  const bool last_writer = (fi->flags & O_ACCMODE) != O_RDONLY && --file->writers == 0;
  if (last_writer) {
    files_db->finish_writing(*file);
    lock.unlock();
    file->cache->wait_for_stream_end(STREAM_END_WAIT);
  }
  files_db->release_data(*file);
  return 0;
}
