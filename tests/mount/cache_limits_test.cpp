// Files that the cache has no room for: on a full disk, and above the back-end's limit.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include "core/log.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/servers/ftp_account.h"
#include "support/servers/sftp_account.h"

namespace fs = std::filesystem;

namespace {

constexpr char IN_NAMESPACE[] = "MOFS_TEST_IN_NAMESPACE";

// Runs the current test again where it may mount what it likes, unless this is that run.
bool rerun_in_namespace() {
  if (std::getenv(IN_NAMESPACE)) return false;
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  ChildProcess run({"unshare", "--map-root-user", "--mount", fs::read_symlink("/proc/self/exe"),
                    concat("--gtest_filter=", test.test_suite_name(), ".", test.name())},
                   {concat(IN_NAMESPACE, "=1")});
  EXPECT_EQ(run.wait(), 0) << run.output() << run.errors();
  return true;
}

class SmallDisk : public TempFolder {
 public:
  explicit SmallDisk(const std::string& size = "12m") {
    if (::mount("none", path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "Can't mount a tmpfs");
    }
  }
  ~SmallDisk() { ::umount2(path().c_str(), MNT_DETACH); }
};

// 0 or errno. `written` is given the bytes that were accepted.
int try_write(const std::string& path, const std::string& bytes, std::string& written) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (file < 0) return errno;
  ssize_t count = 0;
  while (written.size() < bytes.size() &&
         (count = ::write(file, &bytes[written.size()], bytes.size() - written.size())) > 0) {
    written.append(bytes, written.size(), count);
  }
  const int error = count < 0 ? errno : 0;
  return ::close(file) != 0 && error == 0 ? errno : error;
}

// A daemon whose server is down, so that a small disk has the only copy of what was written.
class FullDisk : public testing::Test {
 protected:
  void write_until_full() {
    disk.emplace();
    write_file(account.data_folder() + "/old", "old");
    write_file(account.data_folder() + "/unread", expected["/unread"] = random_bytes(2 << 20));
    daemon.options["cacheLocation"] = disk->path();
    daemon.start();
    account.go_down();

    fs::create_directory(daemon / "/d");
    fs::rename(daemon / "/old", daemon / "/d/moved");
    expected.insert({{"/d/", ""}, {"/d/moved", "old"}});
    write_file(daemon / "/d/closed", expected["/d/closed"] = random_bytes(1 << 20, 2));
    EXPECT_EQ(try_write(daemon / "/filler", random_bytes(20 << 20), expected["/filler"]), ENOSPC);

    // Empty files take room too, in the database.
    int error = 0;
    for (int number = 0; number < 5000 && error == 0; ++number) {
      const std::string name = concat("/", std::string(200, 'n'), number);
      std::string nothing;
      error = try_write(daemon / name, "", nothing);
      if (error == 0) expected[name] = "";
    }
    EXPECT_EQ(error, ENOSPC);
  }

  void expect_all_to_arrive() {
    EXPECT_TRUE(eventually([&] { return account.tree() == expected; }));
    EXPECT_EQ(differences(expected, account.tree()), "");
    EXPECT_EQ(differences(expected, read_tree(daemon.mount_point)), "");
  }

  std::optional<SmallDisk> disk;
  FTPAccount account;
  Daemon daemon{account};
  Tree expected;
};

TEST_F(FullDisk, GivesTheWriterENOSPCAndHasRoomAgainOnceAllIsSent) {
  if (rerun_in_namespace()) return;
  write_until_full();
  account.come_back();
  expect_all_to_arrive();
  write_file(daemon / "/later", expected["/later"] = random_bytes(3 << 20));
  expect_all_to_arrive();
}

TEST_F(FullDisk, LosesNothingOverACrashWhenAnotherProgramTakesTheLastByte) {
  if (rerun_in_namespace()) return;
  write_until_full();
  std::string hogged;
  EXPECT_EQ(try_write(*disk / "hog", random_bytes(20 << 20), hogged), ENOSPC);
  daemon.kill();
  account.come_back();
  daemon.start();
  EXPECT_EQ(differences(expected, read_tree(daemon.mount_point)), "");

  fs::remove(*disk / "hog");
  expect_all_to_arrive();
}

TEST_F(FullDisk, TruncateGivesENOSPCWhereAWriteWould) {
  if (rerun_in_namespace()) return;
  write_until_full();
  EXPECT_EQ(::truncate((daemon / "/d/closed").c_str(), 8 << 20) < 0 ? errno : 0, ENOSPC);
  // Making a file shorter makes room.
  EXPECT_EQ(::truncate((daemon / "/filler").c_str(), 1 << 10), 0);
  expected["/filler"].resize(1 << 10);
  EXPECT_EQ(::truncate((daemon / "/d/closed").c_str(), 2 << 20), 0);
  expected["/d/closed"].resize(2 << 20);
  account.come_back();
  expect_all_to_arrive();
}

// A file written a byte a call does not measure the disk at each, yet no write goes by a figure
// from before another program took the room.
TEST(CacheDisk, WriteFindsTheRoomThatAnotherProgramHasTaken) {
  if (rerun_in_namespace()) return;
  const SmallDisk disk("64m");
  FTPAccount account;
  Daemon daemon(account);
  daemon.options["cacheLocation"] = disk.path();
  daemon.start();
  const std::string path = daemon / "/log";
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  std::string expected;
  for (; expected.size() < 1000; expected += 'x') ASSERT_EQ(::write(file.get(), "x", 1), 1);

  std::string hogged;
  ASSERT_EQ(try_write(disk / "hog", random_bytes(64 << 20), hogged), ENOSPC);
  EXPECT_EQ(::write(file.get(), "x", 1) < 0 ? errno : 0, ENOSPC);
  fs::remove(disk / "hog");
  for (; expected.size() < 2000; expected += 'y') ASSERT_EQ(::write(file.get(), "y", 1), 1);
  file.reset();
  EXPECT_TRUE(eventually([&] { return account.tree() == Tree{{"/log", expected}}; }));
}

TEST(LargeFile, StreamsUpIntactPastTheCacheLimitOfSftp) {
  constexpr size_t PIECE = 1'000'003;
  constexpr int BLOCKS = 560;
  const auto block = [bytes = random_bytes(PIECE + BLOCKS)](int number) {
    return bytes.substr(number, PIECE);
  };
  SftpAccount account;
  Daemon daemon(account);
  daemon.start();
  const std::string stored = account.data_folder() + "/large";

  std::ofstream writer(daemon / "/large");
  for (int number = 0; number < BLOCKS; ++number) writer << block(number);
  writer.close();
  ASSERT_TRUE(writer);
  // A file that went up from the cache would not even have been begun. It grows beside its name.
  uintmax_t most_sent = 0;
  for (const auto& entry : fs::directory_iterator(account.data_folder())) {
    std::error_code renamed;
    const uintmax_t size = entry.file_size(renamed);
    if (!renamed) most_sent = std::max(most_sent, size);
  }
  EXPECT_GT(most_sent, (BLOCKS - 5) * PIECE);
  ASSERT_TRUE(eventually([&] { return !daemon.lines("MORROWLANE_STATUS:Up to date").empty(); }));

  for (const std::string& path : {stored, daemon / "/large"}) {
    ASSERT_EQ(fs::file_size(path), BLOCKS * PIECE);
    std::ifstream reader(path);
    std::string found(PIECE, '\0');
    for (int number = 0; number < BLOCKS; ++number) {
      reader.read(found.data(), PIECE);
      ASSERT_TRUE(found == block(number)) << "Block " << number << " of " << path;
    }
  }
  EXPECT_THAT(daemon.lines("MORROWLANE_BACKGROUND_MESSAGE:"), testing::IsEmpty());
}

// It goes up from the cache, which holds it as a sparse file.
TEST(LargeFile, TruncatesPastTheCacheLimitOfSftp) {
  constexpr off_t LENGTH = 600 << 20;
  SftpAccount account;
  Daemon daemon(account);
  daemon.start();
  write_file(daemon / "/grown", "abc");
  EXPECT_EQ(::truncate((daemon / "/grown").c_str(), LENGTH), 0);
  {
    const Descriptor opened(
        ::open((daemon / "/opened").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_EQ(::write(opened.get(), "xyz", 3), 3);
    EXPECT_EQ(::ftruncate(opened.get(), LENGTH + 1), 0);
  }

  for (const auto& [name, length] : {std::pair{"/grown", LENGTH}, {"/opened", LENGTH + 1}}) {
    const std::string stored = account.data_folder() + name;
    EXPECT_TRUE(eventually([&] {
      return fs::exists(stored) && std::cmp_equal(fs::file_size(stored), length);
    })) << name;
    for (const std::string& path : {stored, daemon / name}) {
      std::ifstream reader(path);
      std::string start(3, '\0'), end(4096, '\0');
      reader.read(start.data(), 3);
      reader.seekg(length - end.size());
      reader.read(end.data(), end.size());
      EXPECT_EQ(start, name == std::string("/grown") ? "abc" : "xyz") << path;
      EXPECT_EQ(end, std::string(end.size(), '\0')) << path;
    }
  }
  EXPECT_THAT(daemon.lines("MORROWLANE_BACKGROUND_MESSAGE:"), testing::IsEmpty());
}

}  // namespace
