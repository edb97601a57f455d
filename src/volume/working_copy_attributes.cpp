// Metadata. Only the modification time ever reaches the server; extended attributes stay in the
// database.
#include <sys/stat.h>

#include <algorithm>
#include <ranges>

#include "core/log.h"
#include "core/text.h"
#include "store/files_db.h"
#include "volume/volume_paths.h"
#include "volume/working_copy.h"

namespace {

constexpr std::string_view QUARANTINE = "com.apple.quarantine";
constexpr std::string_view SECURITY = "com.apple.system.Security";
constexpr std::string_view STORED_SECURITY = "org.apple.system.Security";

std::string stored_name(std::string_view name) {
  return std::string(name == SECURITY ? STORED_SECURITY : name);
}

bool is_listed_attribute(std::string_view name) {
  return name != STORED_SECURITY && name != QUARANTINE && !name.starts_with(OWN_ATTRIBUTES);
}

// The longest value, and the longest list of names.
constexpr size_t LONGEST_VALUE = 65'536;
constexpr size_t LONGEST_LIST = 65'536;

size_t list_length(const Attributes& attributes) {
  size_t length = 0;
  for (const std::string& name : attributes | std::views::keys) length += name.size() + 1;
  return length;
}

}  // namespace

// Attributes are kept in the database, and so outlive the cache's copy of the file.
int WorkingCopy::setxattr_(const char* path, const char* name_text, const char* value, size_t size,
                           int flags, uint32_t position) {
  const std::string_view name = name_text;
  if (name.starts_with(OWN_ATTRIBUTES)) return -EPERM;
  if (platform::is_system_attribute(name)) return -ENOTSUP;
  if (position + size > LONGEST_VALUE) return -E2BIG;

  FilesDB::Lock lock(files_db->db_mutex);
  const std::string key = key_for(path);
  if (is_read_only(key)) return -EACCES;
  std::optional<Row> row = files_db->get(key);
  if (!row || row->vacated()) return -ENOENT;
  const std::string stored = stored_name(name);
  const auto found = row->attributes.find(stored);
  if (found != row->attributes.end() && (flags & XATTR_CREATE)) return -EEXIST;
  if (found == row->attributes.end() && (flags & XATTR_REPLACE)) return -ENOATTR;
  if (found == row->attributes.end() &&
      list_length(row->attributes) + stored.size() + 1 > LONGEST_LIST) {
    return -ENOSPC;
  }

  std::string& whole = row->attributes[stored];
  if (position == 0) whole.clear();
  whole.resize(std::max<size_t>(whole.size(), position + size));
  std::copy_n(value, size, whole.begin() + position);
  return files_db->put(key, std::move(*row), true) ? 0 : -ENOSPC;
}

int WorkingCopy::getxattr_(const char* path, const char* name_text, char* value, size_t size,
                           uint32_t position) {
  const std::string_view name = name_text;
  // The kernel asks for one of these before every write.
  if (platform::is_system_attribute(name)) return -ENOTSUP;
  const std::string key = key_for(path);
  if (name == OBJECT_ID_ATTRIBUTE || name == FILE_ICON_ATTRIBUTE) {
    const auto entry = files_db->get_repo_object(key);
    if (!entry) return -EPERM;
    return platform::copy_attribute(
        name == OBJECT_ID_ATTRIBUTE ? entry->id : std::to_string(entry->sync_state), value, size);
  }
  if (name.starts_with(OWN_ATTRIBUTES) || name.starts_with(QUARANTINE)) return -EPERM;

  FilesDB::Lock lock(files_db->db_mutex);
  const std::optional<Row> row = files_db->get(key);
  if (!row || row->vacated()) return -ENOENT;
  const auto found = row->attributes.find(stored_name(name));
  if (found == row->attributes.end()) return -ENOATTR;
  return platform::copy_attribute(
      std::string_view(found->second).substr(std::min<size_t>(position, found->second.size())),
      value, size);
}

int WorkingCopy::listxattr_(const char* path, char* list, size_t size) {
  FilesDB::Lock lock(files_db->db_mutex);
  const std::optional<Row> row = files_db->get(key_for(path));
  if (!row || row->vacated()) return -ENOENT;
  std::string shown;
  for (const std::string& name : row->attributes | std::views::keys) {
    if (is_listed_attribute(name)) shown += name + '\0';
  }
  return platform::copy_attribute(shown, list, size);
}

int WorkingCopy::removexattr_(const char* path, const char* name) {
  if (contains(name, OWN_ATTRIBUTES)) return 0;
  FilesDB::Lock lock(files_db->db_mutex);
  const std::string key = key_for(path);
  if (is_read_only(key)) return -EACCES;
  std::optional<Row> row = files_db->get(key);
  if (!row || row->vacated() || row->attributes.erase(stored_name(name)) == 0) return -ENOATTR;
  return files_db->put(key, std::move(*row), true) ? 0 : -ENOSPC;
}

int WorkingCopy::fsetattr_x_(const char* path, setattr_x* attr, fuse_file_info* fi) {
  const std::string key = key_for(path);
  if (is_read_only(key)) return -EACCES;
  const std::string cache = files_db->cachefile_for_path(key);
  const auto wants = [attr](uint32_t bits) { return (attr->valid & bits) != 0; };

  // Nothing reads the mode or the creation time back, so their failure is none of the caller's.
  if (wants(SETATTR_WANTS_MODE)) platform::set_mode(cache, attr->mode);
  int result = 0;
  if (wants(SETATTR_WANTS_UID | SETATTR_WANTS_GID)) {
    result = platform::set_owner(cache, wants(SETATTR_WANTS_UID) ? attr->uid : -1,
                                 wants(SETATTR_WANTS_GID) ? attr->gid : -1);
  }
  if (result == 0 && wants(SETATTR_WANTS_SIZE)) {
    result = fi ? ftruncate_(path, attr->size, fi) : truncate_(path, attr->size);
  }
  if (result == 0 && wants(SETATTR_WANTS_MODTIME)) {
    const timespec times[] = {attr->acctime, attr->modtime};
    result = utimens_(path, times);
  }
  if (result == 0 && wants(SETATTR_WANTS_CRTIME)) {
    platform::set_extended_time(cache, ExtendedTime::CREATION, attr->crtime);
  }
  if (result == 0 && wants(SETATTR_WANTS_CHGTIME)) {
    result = platform::set_extended_time(cache, ExtendedTime::CHANGE, attr->chgtime);
  }
  if (result == 0 && wants(SETATTR_WANTS_BKUPTIME)) {
    result = platform::set_extended_time(cache, ExtendedTime::BACKUP, attr->bkuptime);
  }
  if (result == 0 && wants(SETATTR_WANTS_FLAGS)) {
    log_info("SETATTR_WANTS_FLAGS(", path, ", ", attr->flags, ")");
    result = platform::set_flags(cache, attr->flags);
  }
  return result;
}

int WorkingCopy::utimens_(const char* path, const timespec times[2]) {
  if (!path || (times && times[1].tv_nsec == UTIME_OMIT)) return 0;
  FilesDB::Lock lock(files_db->db_mutex);
  const std::string key = key_for(path);
  if (is_read_only(key)) return -EACCES;
  std::optional<Row> row = files_db->get(key);
  if (!row || row->vacated()) return 0;

  const bool now = !times || times[1].tv_nsec == UTIME_NOW;
  row->mtime = now ? now_seconds() : times[1].tv_sec;
  if (row->open) row->open->cache->set_mtime(row->mtime);
  files_db->put(key, std::move(*row), true);
  return 0;
}

int WorkingCopy::readlink_(const char* path, char* buffer, size_t size) {
  return data_dir.readlink(path, buffer, size);
}

int WorkingCopy::chflags_(const char* path, uint32_t flags) {
  return data_dir.set_flags(path, flags);
}

int WorkingCopy::getxtimes_(const char* path, timespec* bkuptime, timespec* crtime) {
  data_dir.get_extended_time(path, ExtendedTime::BACKUP, bkuptime);
  data_dir.get_extended_time(path, ExtendedTime::CREATION, crtime);
  return 0;
}

int WorkingCopy::setbkuptime_(const char* path, const timespec* time) {
  return data_dir.set_extended_time(path, ExtendedTime::BACKUP, *time);
}

int WorkingCopy::setchgtime_(const char* path, const timespec* time) {
  return data_dir.set_extended_time(path, ExtendedTime::CHANGE, *time);
}

int WorkingCopy::setcrtime_(const char* path, const timespec* time) {
  return data_dir.set_extended_time(path, ExtendedTime::CREATION, *time);
}
