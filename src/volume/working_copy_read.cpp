#include <algorithm>
#include <array>

#include "core/log.h"
#include "core/text.h"
#include "store/files_db.h"
#include "volume/volume_paths.h"
#include "volume/working_copy.h"

namespace {

// Small files and documents are fetched whole, since their readers jump about in them.
constexpr int64_t SMALL_FILE = 30'000'000;
constexpr std::array DOCUMENT_EXTENSIONS = {".pdf", ".docx", ".xlsx", ".xlsm", ".pptx", ".jpg",
                                            ".png", ".gif",  ".jpeg", ".tiff", ".psd",  ".indd"};

// The kernel reads ahead on several threads, so a read this far past the cached prefix still
// belongs to a reader that goes through the file in order.
constexpr int64_t READ_AHEAD_GAP = 2 << 20;

bool is_served_attribute(const std::string& name) {
  return name.starts_with(OBJECT_ID_ATTRIBUTE) || name.starts_with(FILE_ICON_ATTRIBUTE);
}

int read_back(const CacheFD& cache, char* buffer, size_t size, off_t offset) {
  const ssize_t count = cache.read_data(buffer, size, offset);
  if (std::cmp_not_equal(count, size)) {
    log_info("Attempted to read: ", size, " but only read: ", count);
  }
  if (count >= 0) return static_cast<int>(count);
  log_info("IO error");
  return -EIO;
}

}  // namespace

int WorkingCopy::open_(const char* path, fuse_file_info* fi) {
  FilesDB::Lock lock(files_db->db_mutex);
  const Named named = parse(path);
  fi->fh = VIRTUAL_FILE_HANDLE;
  if (is_served_attribute(named.attribute)) return 0;

  const bool writes = (fi->flags & O_ACCMODE) != O_RDONLY;
  if (writes && is_unchangeable(named.key)) return -EACCES;
  const auto entry = files_db->get_repo_object(named.key);
  if (!entry) return is_shortcut_name(named.key) ? 0 : -EPERM;
  if (entry->is_shortcut()) return writes ? -EPERM : 0;

  const auto file = files_db->open_fd(named.key);
  if (!file) return -errno;
  file->writers += writes;
  fi->fh = file->handle;
  return 0;
}

int WorkingCopy::read_(const char* path, char* buffer, size_t size, off_t offset,
                       fuse_file_info* fi) {
  FilesDB::Lock lock(files_db->db_mutex);
  if (path && parse(path).is_attribute) return read_virtual(path, buffer, size, offset);
  const auto file = files_db->cache_fd_from_fh(fi->fh);
  if (!file) return path ? read_virtual(path, buffer, size, offset) : -EIO;
  lock.unlock();

  // The last bytes of a file that was just closed may still be on their way.
  if (file->cache->donewriting()) file->cache->wait_for_stream_end(STREAM_END_WAIT);
  return read_file(*file, buffer, size, offset);
}

int WorkingCopy::read_virtual(const char* path, char* buffer, size_t size, off_t offset) {
  const Named named = parse(path);
  const auto entry = files_db->get_repo_object(named.key);
  if (!named.is_attribute) {
    if (!entry || !entry->is_shortcut()) return -EIO;
    const std::string& text = entry->cache_file;
    return static_cast<int>(text.copy(buffer, size, std::min<size_t>(offset, text.size())));
  }

  if (!entry || offset > 0 || !is_served_attribute(named.attribute)) return 0;
  const std::string text = named.attribute.starts_with(OBJECT_ID_ATTRIBUTE)
                               ? entry->id
                               : std::to_string(entry->sync_state);
  return size < text.size() ? 0 : static_cast<int>(text.copy(buffer, size));
}

int WorkingCopy::read_file(OpenFile& file, char* buffer, size_t size, off_t offset) {
  const int64_t last_end = file.read_end.exchange(offset + size);
  const bool in_order = offset >= last_end - READ_AHEAD_GAP && offset <= last_end + READ_AHEAD_GAP;
  // Before the first byte of what an earlier open cached. Offline, that is served as it is.
  files_db->confirm_version(file);
  // What the cache could not take is handed over past it.
  for (int fetched = 0;;) {
    FilesDB::Lock lock(files_db->db_mutex);
    const Row row = files_db->row_of(file);
    file.served = true;
    if (file.cache->stream_failed()) return -EIO;
    if (row.streaming()) return -EPERM;

    const int64_t end = std::min<int64_t>(offset + size, row.size);
    if (row.holds(offset, end)) {
      std::lock_guard reading(files_db->cache_write_mutex);
      lock.unlock();
      const int count = read_back(*file.cache, buffer, size, offset);
      return count < end - offset ? -EIO : count;
    }
    if (fetched == -EIO) return -EIO;

    const int64_t prefix = fetched == 0 ? prefix_to_fetch(file.key, row, offset, end) : 0;
    lock.unlock();
    if (prefix > 0) {
      fetched = files_db->fetch(file, prefix);
    } else if (fetched == 0 && (fits_cache(row) || !in_order)) {
      // A reader who goes on in order through a file that is too large for the cache would only
      // push all else out of it.
      fetched = files_db->fetch_pieces(file, offset, end);
    } else if (files_db->download(file, row, buffer, offset, end - offset).success()) {
      return static_cast<int>(end - offset);
    } else if (files_db->row_of(file).revision == row.revision) {
      return -EIO;
    }
  }
}

bool WorkingCopy::fits_cache(const Row& row) {
  return !std::cmp_greater(row.size, connection->cache_max_size());
}

// How far a read should extend the cached prefix; 0 when it should keep pieces instead, or leave
// the cache alone.
int64_t WorkingCopy::prefix_to_fetch(const std::string& key, const Row& row, int64_t offset,
                                     int64_t end) {
  if (!fits_cache(row)) return 0;
  const bool is_document = std::ranges::any_of(
      DOCUMENT_EXTENSIONS, [&](const char* extension) { return contains(key, extension); });
  if (std::cmp_less(row.size, connection->cache_max_filesize()) &&
      (row.size < SMALL_FILE || is_document)) {
    return row.size;
  }
  return offset <= row.cached_size + READ_AHEAD_GAP ? end : 0;
}
