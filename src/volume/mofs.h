// The front of the volume: it builds the objects of one mount, applies the rules that hold for the
// whole volume, and hands each file operation to the working copy.
//
// Start-up runs on one thread. The operations run on many, and share only the two atomic fields.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/host_link.h"
#include "store/files_db.h"
#include "volume/repo.h"
#include "volume/working_copy.h"

// Marks the operations that can stall. It records nothing.
class StallLogger {
 public:
  void start() {}
  void begin_op(int /*number*/, std::string_view /*text*/) {}
  void finish_op(int /*number*/) {}
};

class MoFS {
 public:
  // The daemon's own, which is never destroyed.
  static MoFS* instance();
  ~MoFS();

  // Turns `raw_options` into `options`.
  void load_options();
  // Empty when the option is missing.
  std::string option(const std::string& key) const;

  // Builds the mount's objects and sets `files_db`, and `host_link` unless there is one. Returns 0,
  // or 1 when "type" names no back-end; throws for any other failure.
  int init();
  void init(std::unique_ptr<Connection> backend);
  int finish_init() { return 0; }
  int connect() { return 0; }

  // --- Operations with a rule of their own ---

  int getattr_(const char* path, struct stat* st);
  int opendir_(const char* path, fuse_file_info* fi);
  int readdir_(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
               fuse_file_info* fi);
  int statfs_(const char* path, struct statvfs* figures);
  int mkdir_(const char* path, mode_t mode);
  int getxattr_(const char* path, const char* name, char* value, size_t size, uint32_t position);
  int exchange_(const char*, const char*, unsigned long) { return -EPERM; }
  int lock_(const char*, fuse_file_info*, int, struct flock*) { return 0; }
  int flock_(const char*, fuse_file_info*, int) { return 0; }

  // --- Operations that are the working copy's as they are ---

  int fgetattr_(const char* path, struct stat* st, fuse_file_info* fi) {
    return working_copy->fgetattr_(path, st, fi);
  }
  int access_(const char* path, int mask) { return working_copy->access_(path, mask); }
  int releasedir_(const char* path, fuse_file_info* fi) {
    return working_copy->releasedir_(path, fi);
  }
  int open_(const char* path, fuse_file_info* fi) { return working_copy->open_(path, fi); }
  int read_(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return working_copy->read_(path, buffer, size, offset, fi);
  }
  int create_(const char* path, mode_t mode, fuse_file_info* fi) {
    return working_copy->create_(path, mode, fi);
  }
  int write_(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    return working_copy->write_(path, data, size, offset, fi);
  }
  int truncate_(const char* path, off_t length) { return working_copy->truncate_(path, length); }
  int ftruncate_(const char* path, off_t length, fuse_file_info* fi) {
    return working_copy->ftruncate_(path, length, fi);
  }
  int flush_(const char* path, fuse_file_info* fi) { return working_copy->flush_(path, fi); }
  int release_(const char* path, fuse_file_info* fi) { return working_copy->release_(path, fi); }
  int fsync_(const char* path, int data_only, fuse_file_info* fi) {
    return working_copy->fsync_(path, data_only, fi);
  }
  int mknod_(const char* path, mode_t mode, dev_t device) {
    return working_copy->mknod_(path, mode, device);
  }
  int unlink_(const char* path) { return working_copy->unlink_(path); }
  int rmdir_(const char* path) { return working_copy->rmdir_(path); }
  int symlink_(const char* text, const char* path) { return working_copy->symlink_(text, path); }
  int rename_(const char* from, const char* to) { return working_copy->rename_(from, to); }
  int link_(const char* existing, const char* path) { return working_copy->link_(existing, path); }
  int readlink_(const char* path, char* buffer, size_t size) {
    return working_copy->readlink_(path, buffer, size);
  }
  int setxattr_(const char* path, const char* name, const char* value, size_t size, int flags,
                uint32_t position) {
    return working_copy->setxattr_(path, name, value, size, flags, position);
  }
  int listxattr_(const char* path, char* list, size_t size) {
    return working_copy->listxattr_(path, list, size);
  }
  int removexattr_(const char* path, const char* name) {
    return working_copy->removexattr_(path, name);
  }
  int fsetattr_x_(const char* path, setattr_x* attr, fuse_file_info* fi) {
    return working_copy->fsetattr_x_(path, attr, fi);
  }
  int setattr_x_(const char* path, setattr_x* attr) { return working_copy->setattr_x_(path, attr); }
  int chflags_(const char* path, uint32_t flags) { return working_copy->chflags_(path, flags); }
  int getxtimes_(const char* path, timespec* bkuptime, timespec* crtime) {
    return working_copy->getxtimes_(path, bkuptime, crtime);
  }
  int setbkuptime_(const char* path, const timespec* time) {
    return working_copy->setbkuptime_(path, time);
  }
  int setchgtime_(const char* path, const timespec* time) {
    return working_copy->setchgtime_(path, time);
  }
  int setcrtime_(const char* path, const timespec* time) {
    return working_copy->setcrtime_(path, time);
  }
  int chmod_(const char* path, mode_t mode) { return working_copy->chmod_(path, mode); }
  int chown_(const char* path, uid_t uid, gid_t gid) {
    return working_copy->chown_(path, uid, gid);
  }
  int utimens_(const char* path, const timespec* times) {
    return working_copy->utimens_(path, times);
  }

  std::vector<std::string> raw_options;
  Options options;
  // Names the process that has asked for the operation on this thread.
  std::function<std::string()> caller_name = [] { return ""; };

 private:
  std::string make_account_folder() const;
  bool is_refresh_overdue() const;
  void report_connected();

  // In the order in which they rely on each other.
  std::unique_ptr<HostLink> own_host_link_;
  std::unique_ptr<Connection> connection;
  std::unique_ptr<FilesDB> own_files_db_;
  std::unique_ptr<WorkingCopy> working_copy;
  std::unique_ptr<Repo> repo;
  StallLogger stall_logger;

  std::atomic<int64_t> last_time = 0;   // of the latest folder refresh that the front has seen
  std::atomic<bool> connected = false;  // whether the host has been told
};

// Lists a folder into the database ahead of its use; `loadContent` also all that lies below it.
void loadFolder(const std::string& key);
void loadContent(const std::string& key);
