// An operating-system descriptor with an owner that closes it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <utility>

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes what is held, leaving errno as it was.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

namespace platform {

// What a system call returned, with a failure as its negated error number.
inline int result_of(int returned) { return returned < 0 ? -errno : returned; }

// Gives the disk space of a range back, where the file system can. The file keeps its length.
void discard_range(const Descriptor& file, uint64_t offset, uint64_t length);

// From here on the calling thread has none of the process's descriptors but the standard three.
void leave_shared_descriptors();

}  // namespace platform
