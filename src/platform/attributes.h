// The metadata of a local file: extended attributes, mode, owner, flags and extended times.
//
// Every function returns 0 or a count, or a negated error number. Linux lets a program store only
// attributes of the "user." namespace, so every name is held under that prefix and listed without
// it. Flags and extended times, which Linux lacks, are held in attributes that no list shows.
#pragma once

#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#ifndef ENOATTR
#define ENOATTR ENODATA
#endif

// Options of the attribute functions, beside XATTR_CREATE and XATTR_REPLACE.
inline constexpr int XATTR_NOFOLLOW = 0x0004;
inline constexpr int XATTR_NOSECURITY = 0x0008;  // accepted, and without effect

// Bits of setattr_x::valid.
enum : uint32_t {
  SETATTR_WANTS_MODE = 1u << 0,
  SETATTR_WANTS_UID = 1u << 1,
  SETATTR_WANTS_GID = 1u << 2,
  SETATTR_WANTS_SIZE = 1u << 3,
  SETATTR_WANTS_ACCTIME = 1u << 4,
  SETATTR_WANTS_MODTIME = 1u << 5,
  SETATTR_WANTS_CRTIME = 1u << 28,
  SETATTR_WANTS_CHGTIME = 1u << 29,
  SETATTR_WANTS_BKUPTIME = 1u << 30,
  SETATTR_WANTS_FLAGS = 1u << 31,
};

// Several changes to one file; `valid` says which of the fields are meant.
struct setattr_x {
  uint32_t valid = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t size = 0;
  timespec acctime{};
  timespec modtime{};
  timespec crtime{};
  timespec chgtime{};
  timespec bkuptime{};
  uint32_t flags = 0;
};

enum class ExtendedTime { CREATION, CHANGE, BACKUP };

namespace platform {

// Access lists and security labels. Nothing would enforce them, so they are not stored. Setting
// or reading one gives ENOTSUP, which tools take as the cue to do without and to stop asking.
bool is_system_attribute(std::string_view name);

// `position` is the offset within the value. A `size` of 0 asks for the length, and any other that
// is too small gives ERANGE.
int set_attribute(const std::string& path, const std::string& name, const char* value, size_t size,
                  uint32_t position, int options);
int get_attribute(const std::string& path, const std::string& name, char* value, size_t size,
                  uint32_t position, int options);
// The names, each followed by a zero byte.
int list_attributes(const std::string& path, char* list, size_t size, int options);
int remove_attribute(const std::string& path, const std::string& name, int options);

// Hands `bytes` over as the two reading functions above do.
int copy_attribute(std::string_view bytes, char* buffer, size_t size);

// None of these follows a symbolic link. An id of -1 stays as it is.
int set_mode(const std::string& path, mode_t mode);
int set_owner(const std::string& path, uid_t uid, gid_t gid);
int set_flags(const std::string& path, uint32_t flags);
int set_extended_time(const std::string& path, ExtendedTime which, const timespec& time);
// ENOATTR for a time that was never set. After any failure `time` is zero.
int get_extended_time(const std::string& path, ExtendedTime which, timespec* time);

}  // namespace platform
