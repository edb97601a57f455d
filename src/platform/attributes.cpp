#include "platform/attributes.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/descriptor.h"

namespace {

const std::string STORED_PREFIX = "user.";
// The volume lets nobody set a name that begins with "com.morrowlane".
const std::string HIDDEN_PREFIX = STORED_PREFIX + "com.morrowlane.local.";

using Buffer = std::array<char, std::max(XATTR_SIZE_MAX, XATTR_LIST_MAX)>;

bool follows_links(int options) { return !(options & XATTR_NOFOLLOW); }

std::string hidden_name(ExtendedTime which) {
  constexpr std::array NAMES = {"crtime", "chgtime", "bkuptime"};
  return HIDDEN_PREFIX + NAMES[static_cast<size_t>(which)];
}

int read_value(const std::string& path, const std::string& name, int options, std::string& value) {
  Buffer buffer;
  const ssize_t length = (follows_links(options) ? ::getxattr : ::lgetxattr)(
      path.c_str(), (STORED_PREFIX + name).c_str(), buffer.data(), buffer.size());
  // A file system without attributes has none to find.
  if (length < 0) return errno == ENOTSUP ? -ENOATTR : -errno;
  value.assign(buffer.data(), length);
  return 0;
}

template <typename Value>
int set_hidden(const std::string& path, const std::string& name, const Value& value) {
  return platform::result_of(::lsetxattr(path.c_str(), name.c_str(), &value, sizeof value, 0));
}

}  // namespace

bool platform::is_system_attribute(std::string_view name) {
  return name.starts_with("system.") || name.starts_with("security.");
}

int platform::set_attribute(const std::string& path, const std::string& name, const char* value,
                            size_t size, uint32_t position, int options) {
  if (is_system_attribute(name)) return -ENOTSUP;
  if (position + size > XATTR_SIZE_MAX) return -E2BIG;

  std::string whole;
  if (position > 0) {
    const int result = read_value(path, name, options, whole);
    if (result < 0 && result != -ENOATTR) return result;
  }
  whole.resize(std::max(whole.size(), position + size));
  std::copy_n(value, size, whole.begin() + position);
  return result_of((follows_links(options) ? ::setxattr : ::lsetxattr)(
      path.c_str(), (STORED_PREFIX + name).c_str(), whole.data(), whole.size(),
      options & (XATTR_CREATE | XATTR_REPLACE)));
}

int platform::get_attribute(const std::string& path, const std::string& name, char* value,
                            size_t size, uint32_t position, int options) {
  if (is_system_attribute(name)) return -ENOTSUP;
  std::string whole;
  if (const int result = read_value(path, name, options, whole); result < 0) return result;
  return copy_attribute(whole.erase(0, position), value, size);
}

int platform::list_attributes(const std::string& path, char* list, size_t size, int options) {
  Buffer buffer;
  const ssize_t length = (follows_links(options) ? ::listxattr : ::llistxattr)(
      path.c_str(), buffer.data(), buffer.size());
  if (length < 0) return errno == ENOTSUP ? 0 : -errno;

  std::string names;
  for (ssize_t at = 0; at < length;) {
    const std::string_view name = &buffer[at];
    at += name.size() + 1;
    if (!name.starts_with(STORED_PREFIX) || name.starts_with(HIDDEN_PREFIX)) continue;
    names.append(name.substr(STORED_PREFIX.size())).push_back('\0');
  }
  return copy_attribute(names, list, size);
}

int platform::remove_attribute(const std::string& path, const std::string& name, int options) {
  const int result = result_of((follows_links(options) ? ::removexattr : ::lremovexattr)(
      path.c_str(), (STORED_PREFIX + name).c_str()));
  return result == -ENOTSUP ? -ENOATTR : result;
}

int platform::copy_attribute(std::string_view bytes, char* buffer, size_t size) {
  if (size == 0) return bytes.size();
  return bytes.size() > size ? -ERANGE : static_cast<int>(bytes.copy(buffer, size));
}

int platform::set_mode(const std::string& path, mode_t mode) {
  return result_of(::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW));
}

int platform::set_owner(const std::string& path, uid_t uid, gid_t gid) {
  return result_of(::lchown(path.c_str(), uid, gid));
}

int platform::set_flags(const std::string& path, uint32_t flags) {
  return set_hidden(path, HIDDEN_PREFIX + "flags", flags);
}

int platform::set_extended_time(const std::string& path, ExtendedTime which, const timespec& time) {
  return set_hidden(path, hidden_name(which), time);
}

int platform::get_extended_time(const std::string& path, ExtendedTime which, timespec* time) {
  *time = {};
  return ::lgetxattr(path.c_str(), hidden_name(which).c_str(), time, sizeof *time) < 0 ? -errno : 0;
}
