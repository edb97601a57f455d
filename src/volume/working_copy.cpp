#include "volume/working_copy.h"

#include <unistd.h>

#include "core/host_link.h"
#include "core/paths.h"
#include "core/process.h"
#include "store/files_db.h"
#include "volume/volume_paths.h"

namespace {

constexpr Milliseconds START_DELAY = 2s;
constexpr char REVISIONS_FOLDER[] = ".morrowlane";

// A folder's true count is unknown, and tools that trust a low one skip its sub-folders.
constexpr nlink_t FOLDER_LINKS = 10'000;
constexpr nlink_t LISTED_FOLDER_LINKS = 100;

constexpr int64_t STATS_LIFETIME_SECONDS = 180;
constexpr uint64_t STATS_BLOCK_SIZE = 65'536;
constexpr uint64_t DEFAULT_BLOCKS = 33'554'432;
constexpr uint64_t TOO_MANY_BLOCKS = 2'147'483'647;
constexpr uint64_t FREE_FILE_SLOTS = 3'488'502;

// A name that its folder's rows lack is missing only where the rows are known to be all that the
// folder holds. Else a copy or a sync of the volume would take its files for deleted.
int missing_entry_error(const std::string& key) {
  const std::string folder(parent_key(key));
  const auto parent = files_db->get_repo_object(folder);
  const bool unknown = parent && parent->isdir == KIND_FOLDER && !files_db->is_listed(folder);
  return unknown ? -EIO : -ENOENT;
}

// Every entry is the daemon's. Asked once: a listing and each look-up of its names would otherwise
// ask the kernel twice an entry.
const uid_t OWNER = ::geteuid();
const gid_t GROUP = ::getegid();

struct stat stat_of(const RepoObject& entry, nlink_t folder_links) {
  struct stat st {};
  const mode_t type = entry.isdir == KIND_FOLDER ? S_IFDIR
                      : entry.isdir == KIND_LINK ? S_IFLNK
                                                 : S_IFREG;
  st.st_mode = type | (entry.permissions & 07777);
  st.st_nlink = type == S_IFDIR ? folder_links : 1;
  st.st_size = entry.size;
  // Archivers take a file without blocks for one large hole.
  st.st_blocks = (entry.size + 511) / 512;
  st.st_blksize = 4096;
  st.st_mtime = st.st_ctime = entry.mtime;
  st.st_atime = entry.atime != 0 ? entry.atime : entry.mtime;
  st.st_uid = OWNER;
  st.st_gid = GROUP;
  st.st_ino = 1;
  return st;
}

struct statvfs fallback_figures() {
  struct statvfs figures {};
  figures.f_files = 121'168'062;
  figures.f_favail = 27'908'019;
  figures.f_fsid = 16'777'220;
  figures.f_namemax = LONGEST_NAME;
  return figures;
}

}  // namespace

WorkingCopy::WorkingCopy(const std::string& account_folder)
    : data_dir(account_folder + "/data"),
      usage_refresher_("Asking for the usage", BackgroundThread::UNTIL_WOKEN, [this] {
        run_guarded("Asking for the usage",
                    [this] { files_db->update_usage(connection->usage()); });
        return BackgroundThread::UNTIL_WOKEN;
      }) {
  host_link->tell_ui("MORROWLANE_DATACACHE:" + account_folder);
}

void WorkingCopy::start() {
  sleep_for(START_DELAY);
  files_db->start();
}

WorkingCopy::Named WorkingCopy::parse(const char* path) {
  const std::string_view whole = path;
  const std::string key = key_for(whole);
  // Nobody can make a name with a ":" here, but the server may have one.
  const size_t colon = whole.find(':', whole.rfind('/'));
  if (colon == std::string_view::npos || files_db->exists(key)) return {key, "", false};
  return {key_for(whole.substr(0, colon)), std::string(whole.substr(colon + 1)), true};
}

// A service that lists no mode gives none; one that lists a mode without any write bit means it.
bool WorkingCopy::is_unchangeable(const std::string& key) const {
  if (is_read_only(key)) return true;
  const auto entry = files_db->get_repo_object(key);
  return entry && entry->isdir != KIND_FOLDER && entry->permissions != 0 &&
         (entry->permissions & 0222) == 0;
}

// Whether the folder's rows can be trusted to be all that it holds. Waits.
bool WorkingCopy::ensure_listed(const std::string& key) {
  if (files_db->is_listed(key)) return true;
  if (mofs_online) run_guarded("Listing " + key, [&] { files_db->refresh(key); });
  return files_db->is_listed(key);
}

int WorkingCopy::getattr_(const char* path, struct stat* st) {
  FilesDB::Lock lock(files_db->db_mutex);
  const Named named = parse(path);
  just_hidden_.erase(named.key);
  const std::string name = basename_from_path(named.key);
  const int64_t now = now_seconds();

  std::optional<RepoObject> entry = files_db->get_repo_object(named.key);
  if (name == RELOAD_PROBE) {
    entry = RepoObject();
    entry->isdir = KIND_FOLDER;
    entry->mtime = now;
  } else if (!entry && name.starts_with(std::string(OWN_ATTRIBUTES) + ".")) {
    entry = files_db->get_repo_object(std::string(parent_key(named.key)));
    if (entry) entry->isdir = KIND_FILE;
  }
  if (!entry) return missing_entry_error(named.key);

  *st = stat_of(*entry, FOLDER_LINKS);
  const bool is_id = named.attribute.starts_with(OBJECT_ID_ATTRIBUTE);
  if (is_id || named.attribute.starts_with(FILE_ICON_ATTRIBUTE)) {
    st->st_size = is_id ? std::ssize(entry->id) : 1;
    st->st_mtime = now;
  }
  return 0;
}

int WorkingCopy::fgetattr_(const char* path, struct stat* st, fuse_file_info* fi) {
  FilesDB::Lock lock(files_db->db_mutex);
  const auto file = fi ? files_db->cache_fd_from_fh(fi->fh) : nullptr;
  if (!file) return path ? getattr_(path, st) : -ENOENT;
  *st = stat_of(*files_db->get(file->key), FOLDER_LINKS);
  return 0;
}

int WorkingCopy::opendir_(const char*, fuse_file_info* fi) {
  auto* handle = new (std::nothrow) DirHandle;
  fi->fh = reinterpret_cast<uint64_t>(handle);
  return handle ? 0 : -ENOMEM;
}

int WorkingCopy::readdir_(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                          fuse_file_info* fi) {
  if (!path) return 0;
  std::vector<RepoObject>& listing = get_dirp(fi)->listing;
  if (offset == 0) {
    const std::string key = folder_key_for(path);
    // For the same reason as a missing name: an empty folder would be a verdict.
    if (!files_db->is_listed(key)) return -EIO;
    listing = files_db->get_dir(key);
  }

  const bool hides_revisions = !mofs_v5 && path == std::string_view("/");
  for (; offset >= 0 && offset < std::ssize(listing); ++offset) {
    const RepoObject& entry = listing[offset];
    if (hides_revisions && entry.name == REVISIONS_FOLDER) continue;
    const struct stat st = stat_of(entry, LISTED_FOLDER_LINKS);
    if (fill(buffer, entry.name.c_str(), &st, offset + 1) != 0) break;
  }
  return 0;
}

int WorkingCopy::releasedir_(const char*, fuse_file_info* fi) {
  delete get_dirp(fi);
  return 0;
}

int WorkingCopy::statfs_(const char* path, struct statvfs* figures) {
  std::lock_guard lock(volume_stats_mutex);
  if (now_seconds() > volume_stats_time + STATS_LIFETIME_SECONDS) {
    compute_volume_stats(path ? path : "/");
    volume_stats_time = now_seconds();
  }
  *figures = volume_stats;
  return 0;
}

void WorkingCopy::compute_volume_stats(const char* path) {
  if (data_dir.statvfs(path, &volume_stats) != 0) volume_stats = fallback_figures();
  volume_stats.f_bsize = volume_stats.f_frsize = STATS_BLOCK_SIZE;
  volume_stats.f_blocks = volume_stats.f_bfree = volume_stats.f_bavail = DEFAULT_BLOCKS;
  volume_stats.f_ffree = FREE_FILE_SLOTS;
  if (!connection->is_connected()) return;

  run_guarded("Asking for the usage", [this] {
    // Only an account's very first figures are worth waiting for.
    const auto stored = files_db->usage();
    Usage usage = stored;
    if (stored.first == -1) {
      usage = connection->usage();
      files_db->update_usage(usage);
    } else {
      usage_refresher_.wake();
    }
    const uint64_t free = usage.first / STATS_BLOCK_SIZE;
    const uint64_t total = usage.second / STATS_BLOCK_SIZE;
    if (total < TOO_MANY_BLOCKS) volume_stats.f_blocks = total;
    if (free < TOO_MANY_BLOCKS) volume_stats.f_bfree = volume_stats.f_bavail = free;
  });
}
