// What each file operation means, over the rows, the cache and the back-end. Changes never wait for
// the server: they are recorded in `files_db`, whose workers send them.
//
// Results are 0, a byte count, or a negated error number. Operations on an open file go by its
// handle, and their path may be null.
//
// FilesDB::db_mutex guards `just_hidden_`; `volume_stats_mutex` guards the volume's figures.
#pragma once

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/background_thread.h"
#include "core/connection.h"
#include "platform/attributes.h"
#include "platform/data_folder.h"
#include "store/row.h"

// One open folder.
struct DirHandle {
  std::vector<RepoObject> listing;  // as it was when the folder was read from its start
};

class WorkingCopy {
 public:
  explicit WorkingCopy(const std::string& account_folder);

  void set_connection(Connection* backend) { connection = backend; }
  void start();
  void abs_path(std::string& out, const char* path) const { out += data_dir.path() + path; }

  // --- Entries and listings (working_copy.cpp) ---
  int getattr_(const char* path, struct stat* st);
  int fgetattr_(const char* path, struct stat* st, fuse_file_info* fi);
  int access_(const char*, int) { return 0; }
  int opendir_(const char* path, fuse_file_info* fi);
  int readdir_(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
               fuse_file_info* fi);
  int releasedir_(const char* path, fuse_file_info* fi);
  static DirHandle* get_dirp(fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }
  int statfs_(const char* path, struct statvfs* figures);

  // --- Reading (working_copy_read.cpp) ---
  int open_(const char* path, fuse_file_info* fi);
  int read_(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi);

  // --- Writing (working_copy_write.cpp) ---
  int create_(const char* path, mode_t mode, fuse_file_info* fi);
  int write_(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* fi);
  int truncate_(const char* path, off_t length);
  int ftruncate_(const char* path, off_t length, fuse_file_info* fi);
  int flush_(const char* path, fuse_file_info* fi);
  int release_(const char* path, fuse_file_info* fi);
  int fsync_(const char* path, int data_only, fuse_file_info* fi);

  // --- The tree (working_copy_tree.cpp) ---
  int mknod_(const char* path, mode_t mode, dev_t);
  int mkdir_(const char* path, mode_t mode);
  int unlink_(const char* path);
  int rmdir_(const char* path);
  int rename_(const char* from, const char* to);
  // No service keeps links in a way that every other could show.
  int symlink_(const char*, const char*) { return -EPERM; }
  int link_(const char*, const char*) { return -EPERM; }
  int exchange_(const char* first, const char* second, unsigned long) {
    return data_dir.exchange(first, second);
  }

  // --- Metadata (working_copy_attributes.cpp) ---
  int setxattr_(const char* path, const char* name, const char* value, size_t size, int flags,
                uint32_t position);
  int getxattr_(const char* path, const char* name, char* value, size_t size, uint32_t position);
  int listxattr_(const char* path, char* list, size_t size);
  int removexattr_(const char* path, const char* name);
  int fsetattr_x_(const char* path, setattr_x* attr, fuse_file_info* fi);
  int setattr_x_(const char* path, setattr_x* attr) { return fsetattr_x_(path, attr, nullptr); }
  int utimens_(const char* path, const timespec times[2]);
  int chmod_(const char*, mode_t) { return 0; }
  int chown_(const char*, uid_t, gid_t) { return 0; }
  int readlink_(const char* path, char* buffer, size_t size);
  int chflags_(const char* path, uint32_t flags);
  int getxtimes_(const char* path, timespec* bkuptime, timespec* crtime);
  int setbkuptime_(const char* path, const timespec* time);
  int setchgtime_(const char* path, const timespec* time);
  int setcrtime_(const char* path, const timespec* time);

 private:
  // What a path names: an entry, or after a ":" one of its attributes.
  struct Named {
    std::string key;
    std::string attribute;
    bool is_attribute = false;
  };
  static Named parse(const char* path);
  // How long a read or write waits for the last bytes of a file that was just closed to be sent.
  static constexpr Milliseconds STREAM_END_WAIT = 50s;

  bool is_read_only(const std::string& key) const { return connection->in_revisions_view(key); }
  // Whether the content of `key` must stay as it is: read-only, or a file that the service lets the
  // user only read, whose changes would stay on this computer for good.
  bool is_unchangeable(const std::string& key) const;
  // Why a new entry can't have the name that ends `key`, or 0 when it can.
  int new_name_error(const std::string& key) const;
  bool ensure_listed(const std::string& key);
  void compute_volume_stats(const char* path);

  int read_virtual(const char* path, char* buffer, size_t size, off_t offset);
  int read_file(OpenFile& file, char* buffer, size_t size, off_t offset);
  int64_t prefix_to_fetch(const std::string& key, const Row& row, int64_t offset, int64_t end);
  // Larger files are read past the cache, but for the pieces that far reads keep.
  bool fits_cache(const Row& row);

  int write_to_cache(OpenFile& file, const Row& row, const char* data, size_t size, off_t offset);
  int write_to_stream(OpenFile& file, Row row, const char* data, size_t size, off_t offset);
  int truncate_file(OpenFile& file, off_t length);

  int hide(const char* path, const char* hidden_path);
  void unhide(const std::string& key);
  int prepare_rename(const std::string& from, const std::string& to);
  int check_rename(const std::string& from, const std::string& to);

  Connection* connection = nullptr;
  const DataFolder data_dir;

  // Open files that were deleted by the latest request for their key.
  std::map<std::string, std::weak_ptr<OpenFile>> just_hidden_;

  std::mutex volume_stats_mutex;
  struct statvfs volume_stats {};
  int64_t volume_stats_time = 0;
  BackgroundThread usage_refresher_;
};
