#include "volume/kernel_channel.h"

#include <fuse.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The folder that the library serves here: NAMES files, whose sizes are their numbers, and "gone",
// which the listing names but a look-up no longer finds. Reading "/broken" fails.
constexpr int NAMES = 100;
const std::string PREFIX = "a-file-with-a-longer-name-";
bool explicit_offsets = true;

std::vector<std::string> listing() {
  std::vector<std::string> names;
  for (int number = 0; number < NAMES; ++number) names.push_back(PREFIX + std::to_string(number));
  names.insert(names.begin() + NAMES / 2, "gone");
  return names;
}

// Reading "/slow" waits until the test lets it go on.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    waiting_ = 0;
    open_ = false;
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void await_waiting(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ == count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
} slow_folder;

int get_attributes(const char* path, struct stat* st) {
  *st = {};
  const std::string_view name(path);
  if (name == "/" || name == "/broken" || name == "/slow") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!name.starts_with("/" + PREFIX)) return -ENOENT;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = std::stoi(std::string(name.substr(1 + PREFIX.size())));
  return 0;
}

int read_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                fuse_file_info*) {
  if (std::string_view(path) == "/broken") return -EIO;
  if (std::string_view(path) == "/slow") {
    slow_folder.pass();
    return 0;
  }
  const std::vector<std::string> names = listing();
  if (!explicit_offsets) {
    for (const std::string& name : names) fill(buffer, name.c_str(), nullptr, 0);
    return 0;
  }
  for (; offset < std::ssize(names); ++offset) {
    if (fill(buffer, names[offset].c_str(), nullptr, offset + 1) != 0) break;
  }
  return 0;
}

struct Answer {
  fuse_out_header header{};
  std::vector<char> body;
  template <typename T>
  T as() const {
    T value{};
    std::memcpy(&value, body.data(), std::min(sizeof value, body.size()));
    return value;
  }
};

struct Entry {
  fuse_entry_out entry{};
  uint64_t next_offset = 0;
  std::string name;
};

// The FUSE library over the channel, with this test in the kernel's place at the other end of a
// socket pair whose messages keep their bounds, as the kernel's requests do.
class KernelChannel : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    explicit_offsets = GetParam();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends_), 0);
    static fuse_chan_ops no_operations{};
    fuse_chan* device = fuse_chan_new(&no_operations, ends_[1], BUFFER, nullptr);
    fuse_chan* channel = wrap_kernel_channel(device);
    ASSERT_NE(channel, nullptr);
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_folder;
    fuse_args arguments = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&arguments, "kernel_channel_test");
    library_ = fuse_new(channel, &arguments, &operations, sizeof operations, nullptr);
    fuse_opt_free_args(&arguments);
    ASSERT_NE(library_, nullptr);
    const timeval patience{20, 0};
    ASSERT_EQ(::setsockopt(ends_[0], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    serving_ = std::thread([this] { fuse_loop_mt(library_); });
  }

  void TearDown() override {
    ::shutdown(ends_[0], SHUT_RDWR);
    if (serving_.joinable()) serving_.join();
    if (library_) fuse_destroy(library_);
    ::close(ends_[0]);
    ::close(ends_[1]);
  }

  // Its unique.
  uint64_t send(uint32_t opcode, uint64_t node, const void* body, size_t size) {
    fuse_in_header header{};
    header.len = sizeof header + size;
    header.opcode = opcode;
    header.unique = unique_ += 2;
    header.nodeid = node;
    header.uid = ::getuid();
    header.gid = ::getgid();
    header.pid = ::getpid();
    iovec parts[] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
    EXPECT_EQ(::writev(ends_[0], parts, 2), static_cast<ssize_t>(header.len));
    return header.unique;
  }

  // The next answer, which the test fails without when none comes for a long time.
  Answer receive(uint64_t unique) {
    Answer answer;
    std::vector<char> message(BUFFER);
    const ssize_t length = ::recv(ends_[0], message.data(), message.size(), 0);
    EXPECT_GE(length, static_cast<ssize_t>(sizeof answer.header));
    if (length < static_cast<ssize_t>(sizeof answer.header)) return answer;
    std::memcpy(&answer.header, message.data(), sizeof answer.header);
    EXPECT_EQ(answer.header.unique, unique);
    EXPECT_EQ(answer.header.len, length);
    answer.body.assign(message.begin() + sizeof answer.header, message.begin() + length);
    return answer;
  }

  template <typename T>
  uint64_t send(uint32_t opcode, uint64_t node, const T& body) {
    return send(opcode, node, &body, sizeof body);
  }

  Answer ask(uint32_t opcode, uint64_t node, const void* body, size_t size) {
    const uint64_t unique = send(opcode, node, body, size);
    return opcode == FUSE_FORGET ? Answer() : receive(unique);
  }

  template <typename T>
  Answer ask(uint32_t opcode, uint64_t node, const T& body) {
    return ask(opcode, node, &body, sizeof body);
  }

  Answer look_up(const std::string& name) {
    return ask(FUSE_LOOKUP, FUSE_ROOT_ID, name.c_str(), name.size() + 1);
  }

  fuse_init_out start(uint32_t offered) {
    fuse_init_in init{};
    init.major = FUSE_KERNEL_VERSION;
    init.minor = FUSE_KERNEL_MINOR_VERSION;
    init.max_readahead = 1 << 17;
    init.flags = offered;
    const Answer answer = ask(FUSE_INIT, 0, init);
    EXPECT_EQ(answer.header.error, 0);
    return answer.as<fuse_init_out>();
  }

  uint64_t open_folder(uint64_t node) {
    const Answer answer = ask(FUSE_OPENDIR, node, fuse_open_in{});
    EXPECT_EQ(answer.header.error, 0);
    return answer.as<fuse_open_out>().fh;
  }

  void close_folder(uint64_t node, uint64_t handle) {
    fuse_release_in release{};
    release.fh = handle;
    EXPECT_EQ(ask(FUSE_RELEASEDIR, node, release).header.error, 0);
  }

  uint64_t send_read_folder_plus(uint64_t node, uint64_t handle, uint64_t offset) {
    fuse_read_in read{};
    read.fh = handle;
    read.offset = offset;
    read.size = PAGE;
    return send(FUSE_READDIRPLUS, node, &read, sizeof read);
  }

  Answer read_folder_plus(uint64_t node, uint64_t handle, uint64_t offset) {
    return receive(send_read_folder_plus(node, handle, offset));
  }

  static std::vector<Entry> entries_of(const Answer& answer) {
    std::vector<Entry> entries;
    for (size_t at = 0; at + FUSE_NAME_OFFSET_DIRENTPLUS <= answer.body.size();) {
      fuse_direntplus plus;
      std::memcpy(&plus, answer.body.data() + at, FUSE_NAME_OFFSET_DIRENTPLUS);
      const size_t record = FUSE_DIRENTPLUS_SIZE(&plus);
      EXPECT_LE(at + record, answer.body.size());
      if (at + record > answer.body.size()) break;
      entries.push_back({plus.entry_out, plus.dirent.off,
                         std::string(answer.body.data() + at + FUSE_NAME_OFFSET_DIRENTPLUS,
                                     plus.dirent.namelen)});
      at += record;
    }
    return entries;
  }

  static constexpr size_t BUFFER = (1 << 20) + 4096;
  static constexpr uint32_t PAGE = 4096;

  int ends_[2] = {-1, -1};
  fuse* library_ = nullptr;
  std::thread serving_;
  uint64_t unique_ = 0;
};

constexpr uint32_t OFFERED = FUSE_DO_READDIRPLUS | FUSE_READDIRPLUS_AUTO | FUSE_HANDLE_KILLPRIV_V2;

TEST_P(KernelChannel, ListsEachNameWithItsAttributesInPagesThatFit) {
  EXPECT_EQ(start(OFFERED).flags & OFFERED, OFFERED);
  const uint64_t handle = open_folder(FUSE_ROOT_ID);

  std::vector<Entry> listed;
  std::vector<size_t> page_sizes;
  for (uint64_t offset = 0;;) {
    const Answer page = read_folder_plus(FUSE_ROOT_ID, handle, offset);
    ASSERT_EQ(page.header.error, 0);
    ASSERT_LE(page.body.size(), PAGE);
    const std::vector<Entry> entries = entries_of(page);
    if (entries.empty()) break;
    page_sizes.push_back(page.body.size());
    listed.insert(listed.end(), entries.begin(), entries.end());
    ASSERT_GT(entries.back().next_offset, offset);
    offset = entries.back().next_offset;
  }
  // Every page but the last has no room left for another record.
  const size_t longest = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET_DIRENTPLUS + PREFIX.size() + 2);
  ASSERT_GT(page_sizes.size(), 2U);
  for (size_t page = 0; page + 1 < page_sizes.size(); ++page) {
    EXPECT_GT(page_sizes[page] + longest, PAGE) << page;
  }

  std::vector<std::string> names;
  for (const Entry& entry : listed) names.push_back(entry.name);
  ASSERT_EQ(names, listing());
  // The kernel asks for the first page with attributes whether or not they are wanted, as by
  // `find`, which needs none: that page goes without them until a name of the folder is looked up.
  const size_t first_page = entries_of(read_folder_plus(FUSE_ROOT_ID, handle, 0)).size();
  ASSERT_LT(first_page, static_cast<size_t>(NAMES / 2));
  for (size_t entry = 0; entry < first_page; ++entry) EXPECT_EQ(listed[entry].entry.nodeid, 0U);
  listed.erase(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(first_page));
  for (const Entry& entry : listed) {
    SCOPED_TRACE(entry.name);
    if (entry.name == "gone") {
      EXPECT_EQ(entry.entry.nodeid, 0U);
      continue;
    }
    EXPECT_NE(entry.entry.nodeid, 0U);
    EXPECT_EQ(entry.entry.attr.size, std::stoul(entry.name.substr(PREFIX.size())));
    EXPECT_TRUE(S_ISREG(entry.entry.attr.mode));
    EXPECT_EQ(entry.entry.attr.ino, entry.entry.nodeid);
  }

  // Each name listed counts one look-up, which the kernel gives back: once it has, the library
  // holds no node for the name and a new look-up finds another.
  for (const Entry& entry : listed) {
    if (entry.entry.nodeid != 0) ask(FUSE_FORGET, entry.entry.nodeid, fuse_forget_in{1});
  }
  const Answer again = look_up(listed.front().name);
  ASSERT_EQ(again.header.error, 0);
  EXPECT_NE(again.as<fuse_entry_out>().nodeid, listed.front().entry.nodeid);

  const std::vector<Entry> looked_at = entries_of(read_folder_plus(FUSE_ROOT_ID, handle, 0));
  ASSERT_EQ(looked_at.size(), first_page);
  for (const Entry& entry : looked_at) EXPECT_NE(entry.entry.nodeid, 0U) << entry.name;
  close_folder(FUSE_ROOT_ID, handle);
}

TEST_P(KernelChannel, AFolderThatCantBeReadAnswersItsErrorAndPlainListingsStayPlain) {
  start(OFFERED);
  const Answer broken = look_up("broken");
  ASSERT_EQ(broken.header.error, 0);
  const uint64_t node = broken.as<fuse_entry_out>().nodeid;
  const uint64_t broken_handle = open_folder(node);
  EXPECT_EQ(read_folder_plus(node, broken_handle, 0).header.error, -EIO);
  close_folder(node, broken_handle);

  fuse_read_in read{};
  read.fh = open_folder(FUSE_ROOT_ID);
  read.size = PAGE;
  const Answer plain = ask(FUSE_READDIR, FUSE_ROOT_ID, read);
  ASSERT_EQ(plain.header.error, 0);
  fuse_dirent first;
  ASSERT_GE(plain.body.size(), FUSE_NAME_OFFSET);
  std::memcpy(&first, plain.body.data(), FUSE_NAME_OFFSET);
  EXPECT_EQ(std::string(plain.body.data() + FUSE_NAME_OFFSET, first.namelen), PREFIX + "0");
  close_folder(FUSE_ROOT_ID, read.fh);
}

TEST_P(KernelChannel, ListingsThatWaitForTheServerHoldUpNoOtherRequest) {
  start(OFFERED);
  const Answer slow = look_up("slow");
  ASSERT_EQ(slow.header.error, 0);
  const uint64_t node = slow.as<fuse_entry_out>().nodeid;
  slow_folder.close();
  const uint64_t handles[] = {open_folder(node), open_folder(node)};
  std::vector<uint64_t> listings;
  for (const uint64_t handle : handles) listings.push_back(send_read_folder_plus(node, handle, 0));
  slow_folder.await_waiting(2);

  EXPECT_EQ(ask(FUSE_GETATTR, FUSE_ROOT_ID, fuse_getattr_in{}).header.error, 0);

  slow_folder.open();
  std::vector<uint64_t> answered;
  for (size_t count = 0; count < listings.size(); ++count) {
    std::vector<char> message(BUFFER);
    fuse_out_header header{};
    ASSERT_GE(::recv(ends_[0], message.data(), message.size(), 0), 0);
    std::memcpy(&header, message.data(), sizeof header);
    EXPECT_EQ(header.error, 0);
    answered.push_back(header.unique);
  }
  std::ranges::sort(answered);
  EXPECT_EQ(answered, listings);
  for (const uint64_t handle : handles) close_folder(node, handle);
}

// The library finds the listing that an interrupt names, and so doesn't answer the interrupt with
// "try again", on which the kernel would send it once more for as long as the listing lasts.
TEST_P(KernelChannel, AnInterruptFindsTheListingThatItNames) {
  start(OFFERED);
  const Answer slow = look_up("slow");
  ASSERT_EQ(slow.header.error, 0);
  const uint64_t node = slow.as<fuse_entry_out>().nodeid;
  slow_folder.close();
  const uint64_t handle = open_folder(node);
  const uint64_t listing = send_read_folder_plus(node, handle, 0);
  slow_folder.await_waiting(1);
  send(FUSE_INTERRUPT, 0, fuse_interrupt_in{listing});
  // Requests that the library takes after the interrupt, which it answers with those that it holds.
  for (int request = 0; request < 3; ++request) {
    EXPECT_EQ(ask(FUSE_GETATTR, FUSE_ROOT_ID, fuse_getattr_in{}).header.error, 0);
  }

  slow_folder.open();
  EXPECT_EQ(receive(listing).header.error, 0);
  close_folder(node, handle);
}

TEST_P(KernelChannel, AKernelThatDoesntOfferListingsWithAttributesIsNotToldToUseThem) {
  EXPECT_EQ(start(0).flags & OFFERED, 0U);
}

INSTANTIATE_TEST_SUITE_P(ReadFolderStyles, KernelChannel, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& style) {
                           return style.param ? "PageByPage" : "WholeFolder";
                         });

}  // namespace
