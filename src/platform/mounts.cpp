#include "platform/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>

std::optional<dev_t> platform::device_of(const std::string& path) {
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, 0, &status) != 0) return std::nullopt;
  return makedev(status.stx_dev_major, status.stx_dev_minor);
}

std::optional<uint64_t> platform::free_space(const std::string& path) {
  struct statvfs figures;
  if (::statvfs(path.c_str(), &figures) != 0 || figures.f_blocks == 0) return std::nullopt;
  return uint64_t{figures.f_bavail} * figures.f_frsize;
}

bool platform::is_dead_mount(const std::string& path) {
  // The kernel answers `stat` from its cache for a while, but never this.
  struct statvfs figures;
  return ::statvfs(path.c_str(), &figures) != 0 && (errno == ENOTCONN || errno == ECONNABORTED);
}

platform::HelperResult platform::unmount(const std::string& mount_point) {
  return run_helper({"fusermount", "-uz", "--", mount_point});
}

platform::HelperResult platform::mount_smb(const SmbShare& share, const std::string& mount_point) {
  // These end up in the kernel's list of mount options, where a comma would begin another one.
  if ((share.host + share.port + share.path + share.username).find(',') != std::string::npos) {
    return {false, "The host, share and user name of an SMB account can't hold a comma"};
  }
  std::string options = share.username.empty() ? "guest" : "username=" + share.username;
  if (!share.port.empty()) options += ",port=" + share.port;
  const std::string address =
      "//" + share.host + (share.path.starts_with('/') ? "" : "/") + share.path;
  // Every user can read a command line, but not an environment.
  return run_helper({"mount.cifs", address, mount_point, "-o", options},
                    {"PASSWD=" + share.password});
}
