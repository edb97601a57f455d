#include "kernel_channel.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The kernel's first request, until it has been answered. It comes before any other.
struct Start {
  std::atomic<bool> pending{true};
  std::atomic<bool> received{false};
  std::atomic<uint64_t> unique{0};
  std::atomic<bool> offers_killpriv{false};
};

Start& start_of(fuse_chan* channel) { return *static_cast<Start*>(fuse_chan_data(channel)); }

constexpr size_t INIT_FLAGS_END = offsetof(fuse_init_in, flags) + sizeof(fuse_init_in::flags);
constexpr size_t ANSWER_FLAGS_END = offsetof(fuse_init_out, flags) + sizeof(fuse_init_out::flags);

void note_init(Start& start, const char* request, size_t length) {
  fuse_in_header header;
  if (length < sizeof header + INIT_FLAGS_END) return;
  std::memcpy(&header, request, sizeof header);
  if (header.opcode != FUSE_INIT) return;
  uint32_t flags;
  std::memcpy(&flags, request + sizeof header + offsetof(fuse_init_in, flags), sizeof flags);
  start.offers_killpriv = (flags & FUSE_HANDLE_KILLPRIV_V2) != 0;
  start.unique = header.unique;
  start.received = true;
}

// The library's answer to the first request with our wish added, or nothing when it is another.
std::vector<char> changed_init_answer(Start& start, const iovec parts[], size_t count) {
  fuse_out_header header;
  if (!start.received || count < 2 || parts[0].iov_len != sizeof header ||
      parts[1].iov_len < ANSWER_FLAGS_END) {
    return {};
  }
  std::memcpy(&header, parts[0].iov_base, sizeof header);
  if (header.unique != start.unique || header.error != 0) return {};
  start.pending = false;
  if (!start.offers_killpriv) return {};

  const auto* body = static_cast<const char*>(parts[1].iov_base);
  std::vector<char> answer(body, body + parts[1].iov_len);
  uint32_t flags;
  std::memcpy(&flags, answer.data() + offsetof(fuse_init_out, flags), sizeof flags);
  flags |= FUSE_HANDLE_KILLPRIV_V2;
  std::memcpy(answer.data() + offsetof(fuse_init_out, flags), &flags, sizeof flags);
  return answer;
}

// As the library's own channel does it.
int receive(fuse_chan** channel, char* buffer, size_t size) {
  fuse_session* session = fuse_chan_session(*channel);
  for (;;) {
    const ssize_t length = ::read(fuse_chan_fd(*channel), buffer, size);
    const int error = errno;
    if (fuse_session_exited(session)) return 0;
    if (length < 0) {
      if (error == ENOENT) continue;  // the request was interrupted
      if (error == ENODEV) {          // unmounted
        fuse_session_exit(session);
        return 0;
      }
      if (error != EINTR && error != EAGAIN) std::perror("fuse: reading device");
      return -error;
    }
    if (static_cast<size_t>(length) < sizeof(fuse_in_header)) return -EIO;
    if (start_of(*channel).pending) note_init(start_of(*channel), buffer, length);
    return static_cast<int>(length);
  }
}

int send(fuse_chan* channel, const iovec parts[], size_t count) {
  if (!parts) return 0;
  std::vector<iovec> changed;
  std::vector<char> answer;
  if (start_of(channel).pending) answer = changed_init_answer(start_of(channel), parts, count);
  if (!answer.empty()) {
    changed.assign(parts, parts + count);
    changed[1] = {answer.data(), answer.size()};
    parts = changed.data();
  }
  if (::writev(fuse_chan_fd(channel), parts, static_cast<int>(count)) >= 0) return 0;
  const int error = errno;
  // ENOENT: the request was interrupted.
  if (!fuse_session_exited(fuse_chan_session(channel)) && error != ENOENT) {
    std::perror("fuse: writing device");
  }
  return -error;
}

void destroy(fuse_chan* channel) {
  // Unless the unmount has closed it already.
  if (fuse_chan_fd(channel) >= 0) ::close(fuse_chan_fd(channel));
  delete &start_of(channel);
}

fuse_chan_ops operations = {receive, send, destroy};

}  // namespace

fuse_chan* wrap_kernel_channel(fuse_chan* kernel) {
  const int device = ::fcntl(fuse_chan_fd(kernel), F_DUPFD_CLOEXEC, 0);
  const size_t buffer_size = fuse_chan_bufsize(kernel);
  fuse_chan_destroy(kernel);
  if (device < 0) return nullptr;
  auto* start = new Start;
  fuse_chan* channel = fuse_chan_new(&operations, device, buffer_size, start);
  if (!channel) {
    delete start;
    ::close(device);
  }
  return channel;
}
