// The account's "data" folder, where things that are never synced lie at their volume path.
//
// Earlier versions let anyone who used the volume put symbolic links there, so no operation follows
// one: a link on the way gives ENOTDIR, and one at the end is itself what is acted on. Results are
// 0 or a negated error number.
#pragma once

#include <sys/statvfs.h>

#include <string>
#include <utility>

#include "platform/attributes.h"

class DataFolder {
 public:
  // Creates the folder when it is missing. When that fails, so does every operation.
  explicit DataFolder(std::string folder);

  const std::string& path() const { return folder_; }

  int exchange(const std::string& first, const std::string& second) const;
  // At most `size` - 1 bytes of the link's text, and a zero byte.
  int readlink(const std::string& path, char* buffer, size_t size) const;

  // Linux keeps no attributes on a symbolic link, so for one the two setters give EPERM.
  int set_flags(const std::string& path, uint32_t flags) const;
  int set_extended_time(const std::string& path, ExtendedTime which, const timespec& time) const;
  // After a failure `time` is zero.
  int get_extended_time(const std::string& path, ExtendedTime which, timespec* time) const;

  int statvfs(const std::string& path, struct statvfs* figures) const;

 private:
  template <typename Action>
  int at(const std::string& path, Action action) const;

  const std::string folder_;
};
