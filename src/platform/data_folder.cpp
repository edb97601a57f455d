#include "platform/data_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/descriptor.h"
#include "platform/private_files.h"

using platform::result_of;

namespace {

constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

}  // namespace

DataFolder::DataFolder(std::string folder) : folder_(std::move(folder)) {
  platform::make_private_folder(folder_);
}

// Opens the folders on the way one by one, and gives `action` a local path that leads through the
// last one's descriptor: it stays right even when one of them is replaced by a link meanwhile.
template <typename Action>
int DataFolder::at(const std::string& path, Action action) const {
  Descriptor parent(::open(folder_.c_str(), FOLDER_FLAGS));
  std::string name = ".";
  for (const auto& component : std::filesystem::path(path).relative_path()) {
    if (component == "..") return -EACCES;
    if (component.empty() || !parent) break;
    parent.reset(::openat(parent.get(), name.c_str(), FOLDER_FLAGS | O_NOFOLLOW));
    name = component;
  }
  if (!parent) return -errno;
  return action("/proc/self/fd/" + std::to_string(parent.get()) + "/" + name);
}

int DataFolder::exchange(const std::string& first, const std::string& second) const {
  return at(first, [&](const std::string& one) {
    return at(second, [&](const std::string& other) {
      return result_of(
          ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE));
    });
  });
}

int DataFolder::readlink(const std::string& path, char* buffer, size_t size) const {
  if (size == 0) return -EINVAL;
  return at(path, [&](const std::string& local) {
    const ssize_t length = ::readlink(local.c_str(), buffer, size - 1);
    if (length < 0) return -errno;
    buffer[length] = '\0';
    return 0;
  });
}

int DataFolder::set_flags(const std::string& path, uint32_t flags) const {
  return at(path, [&](const std::string& local) { return platform::set_flags(local, flags); });
}

int DataFolder::set_extended_time(const std::string& path, ExtendedTime which,
                                  const timespec& time) const {
  return at(path, [&](const std::string& local) {
    return platform::set_extended_time(local, which, time);
  });
}

int DataFolder::get_extended_time(const std::string& path, ExtendedTime which,
                                  timespec* time) const {
  *time = {};
  return at(path, [&](const std::string& local) {
    return platform::get_extended_time(local, which, time);
  });
}

int DataFolder::statvfs(const std::string& path, struct statvfs* figures) const {
  return at(path, [&](const std::string& local) {
    const Descriptor entry(::open(local.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return entry ? result_of(::fstatvfs(entry.get(), figures)) : -errno;
  });
}
