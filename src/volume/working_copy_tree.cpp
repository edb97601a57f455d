#include <fcntl.h>

#include <algorithm>

#include "core/host_link.h"
#include "core/log.h"
#include "core/paths.h"
#include "store/files_db.h"
#include "volume/volume_paths.h"
#include "volume/working_copy.h"

namespace {

// The release that ends a stream comes a moment after the writer's close has returned.
constexpr Milliseconds RELEASE_WAIT = 2s;

int saved() { return files_db->save() ? 0 : -ENOSPC; }

void log_deletion(const std::string& key, const RepoObject& entry) {
  if (!entry.operation.empty()) {
    log_info("Was unlinking", key, " ", entry.name, "and there was operation: ", entry.operation);
  }
  if (isTempID(entry.id)) {
    log_info("[", key, "] Operation was ", entry.operation, " now erasing");
  } else {
    log_info("Unlinking", key);
  }
}

bool is_folder(const std::string& key) {
  const auto entry = files_db->get_repo_object(key);
  return entry && entry->isdir == KIND_FOLDER;
}

// The id that tells where on the server `key` lies: its own, or that of the nearest folder above
// it that the server has. Empty for the root.
std::string placed_id(std::string key) {
  for (;; key = std::string(parent_key(key))) {
    const auto entry = files_db->get_repo_object(key);
    if (entry && !entry->id.empty() && !isTempID(entry->id)) return entry->id;
    if (key.empty()) return "";
  }
}

}  // namespace

// Nothing but regular files and folders can be stored.
int WorkingCopy::mknod_(const char* path, mode_t mode, dev_t) {
  if (!S_ISREG(mode)) return -EPERM;
  fuse_file_info file{};
  file.flags = O_WRONLY;
  const int result = create_(path, mode, &file);
  return result == 0 ? release_(path, &file) : result;
}

int WorkingCopy::new_name_error(const std::string& key) const {
  if (is_name_too_long(key)) return -ENAMETOOLONG;
  return connection->takes_name(basename_from_path(key)) ? 0 : -EINVAL;
}

int WorkingCopy::mkdir_(const char* path, mode_t) {
  if (!connection->valid_rename_name(path)) return -EIO;
  const std::string key = key_for(path);
  if (const int error = new_name_error(key)) return error;
  if (basename_from_path(key) == RELOAD_PROBE) return 0;
  if (is_read_only(key)) return -EACCES;
  const std::string folder(parent_key(key));
  if (is_folder(folder) && !ensure_listed(folder)) return -EIO;

  const int64_t handle = files_db->create_fd(key, KIND_FOLDER);
  if (handle == FilesDB::NAME_NEEDS_BUCKET) {
    host_link->tell_ui("MORROWLANE_MAKE_BUCKET");
    return -EAGAIN;
  }
  if (handle < 0) return errno == ENOSPC ? -ENOSPC : -EACCES;
  files_db->release_data(*files_db->cache_fd_from_fh(handle));
  return 0;
}

int WorkingCopy::unlink_(const char* path) {
  FilesDB::Lock lock(files_db->db_mutex);
  const std::string key = key_for(path);
  // That deletion was made when the file got this name.
  if (is_hidden_name(path) && !is_hidden_name(key)) return 0;
  if (is_read_only(key)) return -EACCES;
  const auto parent = files_db->get_repo_object(std::string(parent_key(key)));
  if (parent && !(parent->permissions & S_IWUSR)) return -EPERM;
  const auto entry = files_db->get_repo_object(key);
  if (!entry) return -ENOENT;
  if (entry->virtualDirectory()) return -EACCES;
  if (entry->isdir == KIND_FOLDER) return -EISDIR;

  log_deletion(key, *entry);
  files_db->unlink(key);
  return saved();
}

int WorkingCopy::rmdir_(const char* path) {
  const std::string key = key_for(path);
  if (basename_from_path(key) == RELOAD_PROBE) return 0;
  const auto entry = files_db->get_repo_object(key);
  if (!entry) return -ENOENT;
  if (key.empty() || entry->virtualDirectory() || is_read_only(key)) return -EACCES;
  if (entry->isdir != KIND_FOLDER) return -ENOTDIR;
  // Some services delete a folder with everything in it, so "no rows" is not proof enough.
  if (!ensure_listed(key)) return -EIO;

  FilesDB::Lock lock(files_db->db_mutex);
  const auto is_content = [this](const RepoObject& child) {
    if (connection->is_folder_marker(child)) return !child.operation.empty();
    return is_entry_name(child.name);
  };
  if (std::ranges::any_of(files_db->get_dir(key), is_content)) return -ENOTEMPTY;
  files_db->unlink(key);
  return saved();
}

int WorkingCopy::rename_(const char* from_path, const char* to_path) {
  if (is_hidden_name(to_path)) {
    const std::string key = key_for(from_path);
    if (files_db->cache_fd_from_path(key) || files_db->find_superseded(key)) {
      return hide(from_path, to_path);
    }
  }
  const std::string from = key_for(from_path);
  const std::string to = key_for(to_path);
  if (from == to) return files_db->exists(from) ? 0 : -ENOENT;
  unhide(to);
  if (const int error = prepare_rename(from, to)) return error;

  FilesDB::Lock lock(files_db->db_mutex);
  if (const int error = check_rename(from, to)) return error;
  files_db->rename(from, to);
  return saved();
}

// The FUSE library renames an open file in place of deleting it.
int WorkingCopy::hide(const char* path, const char* hidden_path) {
  FilesDB::Lock lock(files_db->db_mutex);
  const std::string key = key_for(path);
  const auto file = files_db->cache_fd_from_path(key);
  // The name may give a later version than the one that the library has open. That later one is
  // deleted then, and the readers keep theirs, which no rename could give back.
  const auto superseded = file ? nullptr : files_db->find_superseded(key);
  const int result = unlink_(path);
  if (superseded && result == 0) superseded->hidden_name = basename_from_path(hidden_path);
  if (file && is_orphan(file->key)) {
    file->hidden_name = basename_from_path(hidden_path);
    std::erase_if(just_hidden_, [](const auto& entry) { return entry.second.expired(); });
    just_hidden_[key] = file;
  }
  return result;
}

// It does the same to an open file that a rename is about to replace. That is no deletion: the old
// file must stay if the rename fails, and on the server until the new one is there. The kernel
// looks a name up before each request, so without a look-up in between this is the same request.
void WorkingCopy::unhide(const std::string& key) {
  FilesDB::Lock lock(files_db->db_mutex);
  const auto hidden = just_hidden_.extract(key);
  const auto file = hidden ? hidden.mapped().lock() : nullptr;
  if (!file || file->refcount == 0) return;
  files_db->restore(*file, key);
  files_db->save();
}

// What a rename must wait for before it can take the lock.
int WorkingCopy::prepare_rename(const std::string& from, const std::string& to) {
  // A rename that is refused in any case needs no listing.
  if (const int error = check_rename(from, to); error && error != -EBUSY) return error;
  if (!ensure_listed(std::string(parent_key(to)))) return -EIO;
  if (is_folder(to) && !ensure_listed(to)) return -EIO;
  if (is_folder(from) && !connection->can_rename_dir() && !ensure_listed(from)) return -EIO;

  const auto file = files_db->exists(to) ? files_db->cache_fd_from_path(from) : nullptr;
  if (file) {
    do {
      file->cache->wait_for_stream_end(RELEASE_WAIT);
    } while (file->cache->is_streaming_initiated() && file->cache->donewriting());
  }
  return 0;
}

int WorkingCopy::check_rename(const std::string& from, const std::string& to) {
  if (const int error = new_name_error(to)) return error;
  FilesDB::Lock lock(files_db->db_mutex);
  const auto source = files_db->get_repo_object(from);
  const auto old = files_db->get_repo_object(to);
  if (!source || is_orphan(from) || is_orphan(to)) return -ENOENT;
  if (source->virtualDirectory() || is_read_only(from) || is_read_only(to)) return -EACCES;
  if (!connection->can_rename()) return -EIO;
  if (!connection->can_rename_dir() && files_db->has_entries(from)) return -EIO;
  if (!connection->can_rename_remotely() && files_db->renames_remotely(from, to)) return -EIO;

  const bool folder = source->isdir == KIND_FOLDER;
  const std::string name = basename_from_path(to);
  if (!connection->valid_rename_name(name) || !is_folder(std::string(parent_key(to))))
    return -ENOENT;
  if (files_db->check_new_name(to) != FilesDB::NAME_OK || name == RELOAD_PROBE) {
    return folder ? -EACCES : -EPERM;
  }
  if (is_within(to, from)) return -EINVAL;
  const std::string to_folder(parent_key(to));
  if (parent_key(from) != to_folder && !connection->can_move(placed_id(from), placed_id(to_folder)))
    return -EXDEV;
  if (!old) return files_db->has_namesake(to, from) ? -EEXIST : 0;

  if (old->virtualDirectory()) return -EACCES;
  if (old->is_shortcut()) return -EPERM;
  if (folder != (old->isdir == KIND_FOLDER)) return folder ? -ENOTDIR : -EISDIR;
  if (files_db->has_entries(to)) return -ENOTEMPTY;
  // Its upload may yet fail, and then neither file would be left.
  return source->operation == OP_WRITE_STREAMING ? -EBUSY : 0;
}
