// Mounting and unmounting, other than the FUSE library's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/processes.h"

namespace platform {

// The device that `path` lies on. The file system is not asked, so this never waits for a daemon.
std::optional<dev_t> device_of(const std::string& path);
// The bytes that may still be stored there; nothing when the file system has no limit or won't say.
std::optional<uint64_t> free_space(const std::string& path);

// Whether `path` is a FUSE mount whose daemon has gone.
bool is_dead_mount(const std::string& path);

// Takes a FUSE mount away, also while files are open on it.
HelperResult unmount(const std::string& mount_point);

struct SmbShare {
  std::string host;
  std::string port;      // empty for the usual one
  std::string path;      // the share's name, and any folders below it
  std::string username;  // empty for a guest
  std::string password;
};

HelperResult mount_smb(const SmbShare& share, const std::string& mount_point);

}  // namespace platform
