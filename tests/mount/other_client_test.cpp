// Another client changes files on the server beside the mounted daemon, before any listing has
// told the daemon of it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "support/daemon.h"
#include "support/eventually.h"
#include "support/servers/ftp_account.h"
#include "support/servers/sftp_account.h"
#include "support/servers/webdav_account.h"

namespace fs = std::filesystem;

namespace {

using MakeAccount = std::function<std::unique_ptr<FolderAccount>()>;

// Writes `bytes` at `offset` of an existing file. 0 or errno.
int patch(const std::string& path, const std::string& bytes, off_t offset) {
  const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (file < 0) return errno;
  const bool written = ::pwrite(file, bytes.data(), bytes.size(), offset) == std::ssize(bytes);
  const int error = written ? 0 : errno;
  return ::close(file) != 0 && error == 0 ? errno : error;
}

std::string read_start(const std::string& path, size_t size) {
  std::string bytes(size, '\0');
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t count = file < 0 ? -1 : ::read(file, bytes.data(), size);
  if (file >= 0) ::close(file);
  bytes.resize(std::max<ssize_t>(count, 0));
  return bytes;
}

// What a read of `size` bytes at `offset` gave; nothing when it failed.
std::optional<std::string> read_at(int file, size_t size, off_t offset) {
  std::string bytes(size, '\0');
  const ssize_t count = ::pread(file, bytes.data(), size, offset);
  if (count < 0) return std::nullopt;
  bytes.resize(count);
  return bytes;
}

}  // namespace

class OtherClient : public testing::TestWithParam<MakeAccount> {
 protected:
  std::string stored(const std::string& path) const {
    return read_file(account->data_folder() + path);
  }

  void wait_until_stored(const std::string& path, const std::string& content) {
    const auto is_stored = [&] {
      const auto statuses = daemon.lines("MORROWLANE_STATUS:");
      return !statuses.empty() && statuses.back() == "Up to date" && stored(path) == content;
    };
    EXPECT_TRUE(eventually(is_stored, std::chrono::seconds(120))) << path;
  }

  const std::unique_ptr<FolderAccount> account = GetParam()();
  Daemon daemon{*account};
};

TEST_P(OtherClient, NeverMixesTheVersionsOfAPartlyCachedFile) {
  // Larger than what a read fetches whole, so that a short read caches only the first piece.
  constexpr size_t SIZE = 40 << 20;
  const std::string old_bytes = random_bytes(SIZE);
  const std::string new_bytes = random_bytes(SIZE, 2);
  fs::create_directory(account->data_folder() + "/d");
  fs::permissions(account->data_folder() + "/d", fs::perms::all);
  for (const char* path : {"/d/read", "/d/written"}) {
    write_file(account->data_folder() + path, old_bytes);
    fs::permissions(account->data_folder() + path, fs::perms::all);
  }
  write_file(account->data_folder() + "/d/kept", old_bytes);
  fs::permissions(account->data_folder() + "/d/kept", fs::perms::all);
  daemon.start();
  for (const char* path : {"/d/read", "/d/written"}) {
    ASSERT_EQ(read_start(daemon / path, 16), old_bytes.substr(0, 16)) << path;
    account->replace(path, new_bytes);
  }
  const int kept = ::open((daemon / "/d/kept").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(read_at(kept, 16, 0), old_bytes.substr(0, 16));
  account->replace("/d/kept", new_bytes);
  // A reader that kept the file open goes on with the version that it began, or fails. The jump
  // past what the first transfer read ahead makes the next one begin after the replacement.
  constexpr size_t CHUNK = 1 << 20;
  std::vector<off_t> not_old;
  for (const off_t offset : {off_t{35} << 20, off_t{0}}) {
    for (off_t at = offset; at < off_t{SIZE}; at += CHUNK) {
      const std::optional<std::string> bytes = read_at(kept, CHUNK, at);
      if (bytes && *bytes != old_bytes.substr(at, bytes->size())) not_old.push_back(at);
    }
  }
  ::close(kept);
  EXPECT_THAT(not_old, testing::IsEmpty());

  EXPECT_TRUE(read_file(daemon / "/d/read") == new_bytes);
  ASSERT_EQ(patch(daemon / "/d/written", "W", 5), 0);
  std::string expected = new_bytes;
  expected[5] = 'W';
  wait_until_stored("/d/written", expected);
  EXPECT_TRUE(stored("/d/read") == new_bytes);
  EXPECT_THAT(daemon.lines("MORROWLANE_BACKGROUND_MESSAGE:"), testing::IsEmpty());
}

TEST_P(OtherClient, SeesAChangeOfTheSameSizeAfterOurUploadAndRename) {
  for (const char* path : {"/a", "/b"}) write_file(account->data_folder() + path, "old a");
  daemon.start();
  ASSERT_EQ(read_file(daemon / "/b"), "old a");
  {
    std::ofstream appended(daemon / "/a", std::ios::app);
    appended << "+";
  }
  fs::rename(daemon / "/b", daemon / "/m");
  wait_until_stored("/a", "old a+");
  wait_until_stored("/m", "old a");

  account->replace("/a", "THEIRS");
  account->replace("/m", "THEIR");
  for (const auto& [path, theirs] : {std::pair("/a", "THEIRS"), {"/m", "THEIR"}}) {
    const auto listed_and_read = [&] {
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(daemon.mount_point)) {
      }
      return read_file(daemon / path) == theirs;
    };
    EXPECT_TRUE(eventually(listed_and_read, std::chrono::seconds(30))) << path;
  }
  ASSERT_EQ(patch(daemon / "/a", "Z", 0), 0);
  wait_until_stored("/a", "ZHEIRS");
}

constexpr const char* SERVER_NAMES[] = {"WebDAV", "Sftp", "FTP"};
INSTANTIATE_TEST_SUITE_P(, OtherClient,
                         testing::Values([] { return std::make_unique<WebDAVAccount>(); },
                                         [] { return std::make_unique<SftpAccount>(); },
                                         [] { return std::make_unique<FTPAccount>(); }),
                         [](const auto& info) { return std::string(SERVER_NAMES[info.index]); });
