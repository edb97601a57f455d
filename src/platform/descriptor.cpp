#include "platform/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void Descriptor::reset(int fd) {
  const int error = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  errno = error;
}

void platform::discard_range(const Descriptor& file, uint64_t offset, uint64_t length) {
  ::fallocate(file.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
}

void platform::leave_shared_descriptors() {
  ::close_range(STDERR_FILENO + 1, ~0u, CLOSE_RANGE_UNSHARE);
}
