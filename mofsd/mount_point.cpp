#include "mount_point.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "platform/mounts.h"

namespace fs = std::filesystem;

namespace {

constexpr char SYSTEM_VOLUMES[] = "/Volumes";
constexpr char DEFAULT_NAME[] = "MoFS";

void unmount(const std::string& path) {
  // The helper refuses a path that ends in a symbolic link.
  std::error_code unresolved;
  const std::string resolved = fs::canonical(path, unresolved);
  const auto result = platform::unmount(unresolved ? path : resolved);
  if (!result.succeeded) print_error("Can't unmount ", path, ": ", trim_copy(result.output));
}

void clear_dead_mount(const std::string& path) {
  if (platform::is_dead_mount(path)) unmount(path);
}

std::string volumes_folder() {
  if (::access(SYSTEM_VOLUMES, W_OK) == 0) return SYSTEM_VOLUMES;
  const std::string home = platform::home_folder();
  if (home.empty()) throw std::runtime_error("There is no home folder to make a mount point in");
  const std::string folder = fs::absolute(home) / "Volumes";
  ::mkdir(folder.c_str(), 0755);
  return folder;
}

std::string folder_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return DEFAULT_NAME;
  return ReplaceString(name, "/", "-");
}

// An empty folder is free unless something is mounted on it or a daemon is about to do so.
Descriptor claim_if_free(const fs::path& path) {
  clear_dead_mount(path);
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(),
                            "Can't make the mount point " + path.string());
  }
  if (platform::device_of(path) != platform::device_of(path.parent_path())) return {};
  Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 || !fs::is_empty(path)) return {};
  return folder;
}

}  // namespace

MountPoint::MountPoint(const std::string& given, const std::string& name) {
  given.empty() ? choose(name) : take(given);
}

void MountPoint::take(const std::string& given) {
  path_ = given;
  while (path_.size() > 1 && path_.ends_with('/')) path_.pop_back();
  clear_dead_mount(path_);

  std::error_code error;
  if (fs::is_directory(path_, error)) return;
  throw std::system_error(error ? error : make_error_code(std::errc::not_a_directory),
                          "Can't use the mount point " + path_);
}

void MountPoint::choose(const std::string& name) {
  const std::string first = volumes_folder() + "/" + folder_name(name);
  for (int number = 0; !claim_; ++number) {
    path_ = number == 0 ? first : concat(first, " ", number);
    claim_ = claim_if_free(path_);
  }
}

void MountPoint::adopt_mount() { device_ = platform::device_of(path_).value_or(NO_DEVICE); }

void MountPoint::release() {
  if (platform::device_of(path_) == device_.load()) unmount(path_);
  if (claim_) ::rmdir(path_.c_str());
}
