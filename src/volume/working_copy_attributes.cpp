// Metadata. Only the modification time ever reaches the server; extended attributes lie on the
// entry's cache file.
#include <sys/stat.h>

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

// An entry without a cache file has no stored attributes.
int missing_attribute(const std::string& key) { return files_db->exists(key) ? -ENOATTR : -ENOENT; }

}  // namespace

int WorkingCopy::setxattr_(const char* path, const char* name_text, const char* value, size_t size,
                           int flags, uint32_t position) {
  const std::string_view name = name_text;
  if (name.starts_with(OWN_ATTRIBUTES)) return -EPERM;
  if (name.starts_with("com.apple.")) flags &= ~XATTR_NOSECURITY;

  FilesDB::Lock lock(files_db->db_mutex);
  const std::string key = key_for(path);
  if (is_read_only(key)) return -EACCES;
  // Opening gives the entry a cache file if it has none.
  const auto file = files_db->open_fd(key);
  if (!file) return -errno;
  const int result = platform::set_attribute(files_db->cachefile_for_path(key), stored_name(name),
                                             value, size, position, flags);
  files_db->release_data(*file);
  files_db->save();
  return result;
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

  const int result = platform::get_attribute(files_db->cachefile_for_path(key), stored_name(name),
                                             value, size, position, XATTR_NOFOLLOW);
  return result == -ENOENT ? missing_attribute(key) : result;
}

int WorkingCopy::listxattr_(const char* path, char* list, size_t size) {
  constexpr size_t LONGEST_LIST = 65'536;
  const std::string key = key_for(path);
  const std::string cache = files_db->cachefile_for_path(key);
  std::string stored(cache.empty() ? 0 : LONGEST_LIST, '\0');
  const int length = platform::list_attributes(cache, stored.data(), stored.size(), XATTR_NOFOLLOW);
  if (length < 0) return length == -ENOENT && files_db->exists(key) ? 0 : length;

  std::string shown;
  for (const std::string& name : Connection::split(stored.substr(0, length), '\0')) {
    if (is_listed_attribute(name)) shown += name + '\0';
  }
  return platform::copy_attribute(shown, list, size);
}

int WorkingCopy::removexattr_(const char* path, const char* name) {
  if (contains(name, OWN_ATTRIBUTES)) return 0;
  const std::string key = key_for(path);
  if (is_read_only(key)) return -EACCES;
  const int result = platform::remove_attribute(files_db->cachefile_for_path(key),
                                                stored_name(name), XATTR_NOFOLLOW);
  return result == -ENOENT ? -ENOATTR : result;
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
