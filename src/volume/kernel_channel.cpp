#include "volume/kernel_channel.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// What the channel adds to the library's answer to the kernel's first request, where the kernel
// offers it.
constexpr uint32_t ADDED_FLAGS =
    FUSE_HANDLE_KILLPRIV_V2 | FUSE_DO_READDIRPLUS | FUSE_READDIRPLUS_AUTO;

// The kernel's first request, until it has been answered. It comes before any other.
struct Start {
  std::atomic<bool> pending{true};
  std::atomic<bool> received{false};
  std::atomic<uint64_t> unique{0};
  std::atomic<uint32_t> offered{0};
};

// The folders of which the kernel has looked up a name. A program that looks at each name of a
// folder, as `ls -l` does, will likely do so again.
class LookedAt {
 public:
  void note(uint64_t folder) {
    std::lock_guard lock(mutex_);
    if (folders_.size() >= MOST_FOLDERS) folders_.clear();
    folders_.insert(folder);
  }
  bool contains(uint64_t folder) {
    std::lock_guard lock(mutex_);
    return folders_.contains(folder);
  }

 private:
  static constexpr size_t MOST_FOLDERS = 1 << 16;
  std::mutex mutex_;
  std::unordered_set<uint64_t> folders_;
};

// The listings with attributes that the kernel asked for, while the library answers them as plain
// ones, by their uniques.
class ListingsWanted {
 public:
  struct Request {
    fuse_in_header header;
    fuse_read_in read;
  };

  void add(const Request& request) {
    std::lock_guard lock(mutex_);
    requests_[request.header.unique] = request;
  }
  std::optional<Request> take(uint64_t unique) {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(unique);
    if (found == requests_.end()) return std::nullopt;
    const Request request = found->second;
    requests_.erase(found);
    return request;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, Request> requests_;
};

struct ChannelState {
  Start start;
  LookedAt looked_at;
  ListingsWanted listings_wanted;
};

ChannelState& state_of(fuse_chan* channel) {
  return *static_cast<ChannelState*>(fuse_chan_data(channel));
}

constexpr size_t INIT_FLAGS_END = offsetof(fuse_init_in, flags) + sizeof(fuse_init_in::flags);
constexpr size_t ANSWER_FLAGS_END = offsetof(fuse_init_out, flags) + sizeof(fuse_init_out::flags);

void note_init(Start& start, const char* request, size_t length) {
  fuse_in_header header;
  if (length < sizeof header + INIT_FLAGS_END) return;
  std::memcpy(&header, request, sizeof header);
  if (header.opcode != FUSE_INIT) return;
  uint32_t flags;
  std::memcpy(&flags, request + sizeof header + offsetof(fuse_init_in, flags), sizeof flags);
  start.offered = flags & ADDED_FLAGS;
  start.unique = header.unique;
  start.received = true;
}

// The library's answer to the first request with our wishes added, or nothing when it is another.
std::vector<char> changed_init_answer(Start& start, const iovec parts[], size_t count) {
  fuse_out_header header;
  if (!start.received || count < 2 || parts[0].iov_len != sizeof header ||
      parts[1].iov_len < ANSWER_FLAGS_END) {
    return {};
  }
  std::memcpy(&header, parts[0].iov_base, sizeof header);
  if (header.unique != start.unique || header.error != 0) return {};
  start.pending = false;
  if (start.offered == 0) return {};

  const auto* body = static_cast<const char*>(parts[1].iov_base);
  std::vector<char> answer(body, body + parts[1].iov_len);
  uint32_t flags;
  std::memcpy(&flags, answer.data() + offsetof(fuse_init_out, flags), sizeof flags);
  flags |= start.offered;
  std::memcpy(answer.data() + offsetof(fuse_init_out, flags), &flags, sizeof flags);
  return answer;
}

// The library's answer to a request that this channel asked it itself, on this thread. Such
// requests have uniques that the kernel's never reach.
constexpr uint64_t OWN_REQUEST = uint64_t{1} << 63;

struct OwnAnswer {
  uint64_t unique = 0;
  bool answered = false;
  int32_t error = -EIO;
  std::vector<char> body;
};

thread_local OwnAnswer* awaited = nullptr;

// True when `parts` answer the request that this thread awaits, which then holds the answer.
bool took_own_answer(const iovec parts[], size_t count) {
  fuse_out_header header;
  if (!awaited || count == 0 || parts[0].iov_len != sizeof header) return false;
  std::memcpy(&header, parts[0].iov_base, sizeof header);
  if (header.unique != awaited->unique) return false;
  awaited->answered = true;
  awaited->error = header.error;
  for (size_t part = 1; part < count; ++part) {
    const auto* bytes = static_cast<const char*>(parts[part].iov_base);
    awaited->body.insert(awaited->body.end(), bytes, bytes + parts[part].iov_len);
  }
  return true;
}

// `header` and then `body`, as the kernel would send it, to the library, which answers each
// request before its processing returns.
OwnAnswer ask_library(fuse_chan* channel, fuse_in_header header, std::string_view body) {
  static std::atomic<uint64_t> count{0};
  OwnAnswer answer;
  answer.unique = OWN_REQUEST | count++;
  header.unique = answer.unique;
  header.len = sizeof header + body.size();
  std::vector<char> request(header.len);
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + sizeof header, body.data(), body.size());
  OwnAnswer* const outer = std::exchange(awaited, &answer);
  fuse_session_process(fuse_chan_session(channel), request.data(), request.size(), channel);
  awaited = outer;
  if (!answer.answered) answer.error = -EIO;
  return answer;
}

int write_answer(fuse_chan* channel, const iovec parts[], size_t count) {
  if (::writev(fuse_chan_fd(channel), parts, static_cast<int>(count)) >= 0) return 0;
  const int error = errno;
  // ENOENT: the request was interrupted.
  if (!fuse_session_exited(fuse_chan_session(channel)) && error != ENOENT) {
    std::perror("fuse: writing device");
  }
  return -error;
}

// The kernel asks for a folder's names with the attributes of each, so that listing a folder
// and then each name's attributes, as `ls -l` does, costs one round trip a page in place of one a
// name. Our FUSE library knows only plain listings and look-ups, so the channel passes such a
// request on as a plain listing, and puts the library's answer together with a look-up of each
// name that fits. The look-ups are asked on the thread of the answer, so the library counts the
// listing's request as busy all the while, as it does any other request. Each name that goes out
// with a node counts one look-up in the library, as the kernel counts it, and the kernel gives it
// back as for any look-up; the dot names go out without one, as the kernel expects.
//
// The kernel asks for a folder's first page with attributes in any case, and for the next pages
// only once names of the folder have been looked up. So the first page of a folder whose names
// nobody has looked at goes without them: a program that lists without looking at each name, as
// `find` does, costs no look-ups.
int write_listing_with_attributes(fuse_chan* channel, const ListingsWanted::Request& request,
                                  const iovec parts[], size_t count) {
  fuse_out_header out;
  std::memcpy(&out, parts[0].iov_base, sizeof out);
  if (out.error != 0) return write_answer(channel, parts, count);
  std::vector<char> listed;
  for (size_t part = 1; part < count; ++part) {
    const auto* bytes = static_cast<const char*>(parts[part].iov_base);
    listed.insert(listed.end(), bytes, bytes + parts[part].iov_len);
  }
  const bool with_attributes =
      request.read.offset != 0 || state_of(channel).looked_at.contains(request.header.nodeid);

  std::vector<char> answer;
  for (size_t at = 0; at + FUSE_NAME_OFFSET <= listed.size();) {
    fuse_dirent entry;
    std::memcpy(&entry, listed.data() + at, FUSE_NAME_OFFSET);
    const size_t record = FUSE_DIRENT_SIZE(&entry);
    const size_t plus_record = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET_DIRENTPLUS + entry.namelen);
    // What doesn't fit is listed again from its offset by the kernel's next request.
    if (at + record > listed.size() || answer.size() + plus_record > request.read.size) break;
    const std::string_view name(listed.data() + at + FUSE_NAME_OFFSET, entry.namelen);

    fuse_entry_out found{};
    if (with_attributes && name != "." && name != "..") {
      fuse_in_header lookup = request.header;
      lookup.opcode = FUSE_LOOKUP;
      std::string body(name);
      body.push_back('\0');
      const OwnAnswer looked_up = ask_library(channel, lookup, body);
      // A name that is gone by now goes out without a node, as a plain listing would give it.
      if (looked_up.error == 0 && looked_up.body.size() >= sizeof found) {
        std::memcpy(&found, looked_up.body.data(), sizeof found);
      }
    }
    const size_t start = answer.size();
    answer.resize(start + plus_record);
    std::memcpy(answer.data() + start, &found, sizeof found);
    std::memcpy(answer.data() + start + sizeof found, listed.data() + at,
                FUSE_NAME_OFFSET + entry.namelen);
    at += record;
  }

  out.len = sizeof out + answer.size();
  const iovec changed[] = {{&out, sizeof out}, {answer.data(), answer.size()}};
  return write_answer(channel, changed, answer.empty() ? 1 : 2);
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
    ChannelState& state = state_of(*channel);
    if (state.start.pending) note_init(state.start, buffer, length);
    fuse_in_header header;
    std::memcpy(&header, buffer, sizeof header);
    if (header.opcode == FUSE_LOOKUP) state.looked_at.note(header.nodeid);
    if (header.opcode == FUSE_READDIRPLUS &&
        static_cast<size_t>(length) >= sizeof header + sizeof(fuse_read_in)) {
      ListingsWanted::Request wanted{header, {}};
      std::memcpy(&wanted.read, buffer + sizeof header, sizeof wanted.read);
      state.listings_wanted.add(wanted);
      header.opcode = FUSE_READDIR;
      std::memcpy(buffer, &header, sizeof header);
    }
    return static_cast<int>(length);
  }
}

int send(fuse_chan* channel, const iovec parts[], size_t count) {
  if (!parts || count == 0 || took_own_answer(parts, count)) return 0;
  ChannelState& state = state_of(channel);
  if (parts[0].iov_len == sizeof(fuse_out_header)) {
    fuse_out_header header;
    std::memcpy(&header, parts[0].iov_base, sizeof header);
    if (const auto wanted = state.listings_wanted.take(header.unique)) {
      return write_listing_with_attributes(channel, *wanted, parts, count);
    }
  }
  std::vector<iovec> changed;
  std::vector<char> answer;
  if (state.start.pending) answer = changed_init_answer(state.start, parts, count);
  if (!answer.empty()) {
    changed.assign(parts, parts + count);
    changed[1] = {answer.data(), answer.size()};
    parts = changed.data();
  }
  return write_answer(channel, parts, count);
}

void destroy(fuse_chan* channel) {
  // Unless the unmount has closed it already.
  if (fuse_chan_fd(channel) >= 0) ::close(fuse_chan_fd(channel));
  delete &state_of(channel);
}

fuse_chan_ops operations = {receive, send, destroy};

}  // namespace

fuse_chan* wrap_kernel_channel(fuse_chan* kernel) {
  const int device = ::fcntl(fuse_chan_fd(kernel), F_DUPFD_CLOEXEC, 0);
  const size_t buffer_size = fuse_chan_bufsize(kernel);
  fuse_chan_destroy(kernel);
  if (device < 0) return nullptr;
  auto* state = new ChannelState;
  fuse_chan* channel = fuse_chan_new(&operations, device, buffer_size, state);
  if (!channel) {
    delete state;
    ::close(device);
  }
  return channel;
}
