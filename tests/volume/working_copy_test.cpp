#include <gmock/gmock.h>

#include <filesystem>

#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "support/test_volume.h"

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using File = TestVolume::File;
namespace fs = std::filesystem;

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

constexpr char HIDDEN[] = "/.fuse_hidden0000000200000001";
constexpr size_t MIB = 1 << 20;
// What a read far into a file fetches at the least.
constexpr size_t PIECE = Connection::FAR_READ_BLOCK;

struct Volume : testing::Test {
  const Tree start = {{"/a", "old a"}, {"/b", "old b"}, {"/d/", ""}, {"/d/f", "old f"}};
  TestVolume volume{BY_ID, start};
  MemoryConnection& server = volume.server;

  int apply(const std::string& step) { return volume.apply(parse_operations(step)[0]); }

  std::string attribute(const char* path, const char* name, size_t size = 64) {
    std::string value(size, '\0');
    const int length = volume->getxattr_(path, name, value.data(), size, 0);
    return length < 0 ? std::to_string(length) : value.substr(0, length);
  }
};

TEST_F(Volume, AFailedOrShortDownloadIsAnError) {
  volume.run("list /");
  server.add({{"/a", "cut"}});
  EXPECT_EQ(volume.read("/a"), "error -5");
  server.down = true;
  EXPECT_EQ(volume.read("/b"), "error -5");
  EXPECT_EQ(apply("append /b more"), -EIO);
  EXPECT_EQ(apply("truncate /b 2"), -EIO);
  EXPECT_EQ(files_db->get("/b")->operation, "");
  EXPECT_EQ(apply("truncate /b 0"), 0);
}

TEST_F(Volume, ALargeFileIsFetchedOnceThoughItsReadsComeOutOfOrder) {
  const std::string content = random_bytes(6 * MIB + 10);
  server.max_size = 100 * MIB;
  server.add({{"/big", content}});
  File file(volume, "/big", O_RDONLY);
  EXPECT_EQ(file.read(5 * MIB, 10), content.substr(5 * MIB, 10));
  EXPECT_EQ(files_db->cache_used(), PIECE);

  for (const size_t at : {1, 0, 3, 2})
    EXPECT_TRUE(file.read(at * MIB, MIB) == content.substr(at * MIB, MIB));
  server.down = true;
  EXPECT_EQ(file.read(100, 10), content.substr(100, 10));
  EXPECT_EQ(file.read(4 * MIB - 5, 10), "error -5");
  volume.run("up; step; step");
  for (const size_t at : {4, 6, 5})
    EXPECT_TRUE(file.read(at * MIB, MIB) == content.substr(at * MIB, MIB));
  EXPECT_EQ(server.downloaded(), std::ssize(content));
  EXPECT_EQ(files_db->cache_used(), content.size());
}

// A reader that jumps about in a large file, as in a database or a disk image, reads the same
// places again.
TEST_F(Volume, PiecesReadFarIntoAFileAreKeptAndReadAgainWithoutARequest) {
  const std::string content = random_bytes(8 * MIB + 10);
  server.max_size = 100 * MIB;
  server.add({{"/big", content}});
  {
    File file(volume, "/big", O_RDONLY);
    EXPECT_EQ(file.read(5 * MIB + 3, 10), content.substr(5 * MIB + 3, 10));
    EXPECT_EQ(file.read(5 * MIB + 3000, 100), content.substr(5 * MIB + 3000, 100));
    EXPECT_EQ(server.count("download"), 1);
    EXPECT_EQ(server.downloaded(), PIECE);
  }
  File file(volume, "/big", O_RDONLY);
  EXPECT_EQ(file.read(5 * MIB + 7, 10), content.substr(5 * MIB + 7, 10));
  EXPECT_EQ(server.count("download"), 1);

  // A read over kept pieces and missing ones fetches only what is missing, a request for each gap.
  EXPECT_EQ(file.read(5 * MIB + 2 * PIECE + 5, 10), content.substr(5 * MIB + 2 * PIECE + 5, 10));
  EXPECT_TRUE(file.read(5 * MIB - 5, 4 * PIECE) == content.substr(5 * MIB - 5, 4 * PIECE));
  EXPECT_EQ(server.count("download"), 5);
  EXPECT_EQ(server.downloaded(), 5 * PIECE);
  EXPECT_EQ(file.read(7 * MIB - 5, 10), content.substr(7 * MIB - 5, 10));
  EXPECT_EQ(server.count("download"), 6);
  EXPECT_EQ(server.downloaded(), 7 * PIECE);
  // Reading from the start skips what is kept.
  EXPECT_TRUE(file.read(0, content.size()) == content);
  EXPECT_EQ(server.downloaded(), std::ssize(content));
  EXPECT_EQ(files_db->cache_used(), content.size());
}

TEST_F(Volume, PiecesReadFarAreOfTheSizeThatTheBackEndReadsFar) {
  const std::string content = random_bytes(8 * MIB);
  server.max_size = 100 * MIB;
  server.far_block = 16 << 10;
  server.add({{"/big", content}});
  File file(volume, "/big", O_RDONLY);
  for (const size_t offset : {5 * MIB + 3, 5 * MIB + 20'000}) {
    EXPECT_EQ(file.read(offset, 10), content.substr(offset, 10));
  }
  EXPECT_EQ(server.downloaded(), 2 * server.far_block);
  EXPECT_EQ(files_db->cache_used(), 2 * server.far_block);
  EXPECT_TRUE(file.read(5 * MIB, 2 * server.far_block) ==
              content.substr(5 * MIB, 2 * server.far_block));
  EXPECT_EQ(server.count("download"), 2);
}

TEST_F(Volume, KeptPiecesOfAnotherVersionAreNeverServed) {
  server.max_size = 100 * MIB;
  const std::string old_bytes(8 * MIB, 'o');
  const std::string new_bytes(8 * MIB, 'N');
  server.add({{"/closed", old_bytes}, {"/open", old_bytes}});
  volume.run("list /");
  File reader(volume, "/open", O_RDONLY);
  ASSERT_EQ(reader.read(5 * MIB, 4), "oooo");
  ASSERT_EQ(File(volume, "/closed", O_RDONLY).read(5 * MIB, 4), "oooo");
  server.add({{"/closed", new_bytes}, {"/open", new_bytes}});

  EXPECT_EQ(File(volume, "/closed", O_RDONLY).read(5 * MIB, 4), "NNNN");
  // Its reader keeps what it had of the old version, and gets nothing of the new.
  EXPECT_EQ(reader.read(3 * MIB, 4), "error -5");
  EXPECT_EQ(reader.read(5 * MIB, 4), "oooo");
  EXPECT_EQ(File(volume, "/open", O_RDONLY).read(5 * MIB, 4), "NNNN");
}

TEST_F(Volume, AFileAboveTheCacheLimitIsReadPastTheCache) {
  server.max_size = server.max_filesize = 4;
  EXPECT_EQ(volume.read("/a"), "old a");
  EXPECT_EQ(files_db->cache_used(), 0u);
  // As a write would, it fetches the file whole.
  EXPECT_EQ(apply("truncate /a 6"), 0);
  volume.drain();
  EXPECT_EQ(server.tree().at("/a"), std::string("old a\0", 6));
}

// A reader who jumps about in it reads the same places again, but one who goes on in order would
// push all else out of the cache.
TEST_F(Volume, AFileAboveTheCacheLimitKeepsWhatFarReadsFetchWithinTheLimit) {
  const std::string content = random_bytes(8 * MIB);
  server.max_size = server.max_filesize = 3 * PIECE + 2;
  server.add({{"/big", content}});
  EXPECT_EQ(volume.read("/a"), "old a");
  File file(volume, "/big", O_RDONLY);
  const auto reads_right = [&](int64_t offset) {
    return file.read(offset, 100) == content.substr(offset, 100);
  };
  for (const int64_t offset : {5 * MIB, 2 * MIB, 7 * MIB, 5 * MIB + 10}) {
    EXPECT_TRUE(reads_right(offset)) << offset;
  }
  EXPECT_EQ(server.count("download"), 1 + 3);
  // What was used least recently made room.
  EXPECT_EQ(files_db->get("/a")->cached_size, 0);
  EXPECT_EQ(files_db->cache_used(), 3 * PIECE);

  // Then there is none: what is kept stays, and what is not is fetched at each read.
  for (const int64_t offset : {7 * MIB, 4 * MIB, 4 * MIB + 100}) {
    EXPECT_TRUE(reads_right(offset)) << offset;
  }
  EXPECT_EQ(server.count("download"), 1 + 5);
  EXPECT_EQ(files_db->cache_used(), 3 * PIECE);

  // Nor does a reader in order.
  for (size_t offset = 4 * MIB + 200; offset < 5 * MIB + 2 * PIECE; offset += 10'000) {
    ASSERT_TRUE(reads_right(offset)) << offset;
  }
  EXPECT_EQ(files_db->cache_used(), 3 * PIECE);
}

// The record of kept pieces lives in memory, so a restart forgets them, and with them what they
// took of the disk, where no limit of the cache would count it.
TEST_F(Volume, PiecesThatARestartForgetsLeaveTheDisk) {
  const std::string content = random_bytes(8 * MIB);
  server.add({{"/big", content}});
  EXPECT_EQ(File(volume, "/big", O_RDONLY).read(5 * MIB, 100), content.substr(5 * MIB, 100));
  const std::string cache = files_db->cachefile_for_path("/big");
  ASSERT_GT(fs::file_size(cache), 5 * MIB);

  volume.restart();
  EXPECT_EQ(fs::file_size(cache), files_db->get("/big")->cached_size);
  EXPECT_EQ(File(volume, "/big", O_RDONLY).read(5 * MIB, 100), content.substr(5 * MIB, 100));
}

// A copy of what the server has, fetched just before a crash, is no stray file of unknown content.
TEST_F(Volume, ACrashJustAfterAReadLeavesNothingToRecover) {
  {
    File file(volume, "/a", O_RDONLY);
    EXPECT_EQ(file.read(), "old a");
    volume.freeze();
  }
  volume.restart();
  EXPECT_FALSE(fs::exists(volume.account_folder() + "/recovered"));
  EXPECT_THAT(volume.host.lines("MORROWLANE_BACKGROUND_MESSAGE:"), IsEmpty());
  EXPECT_EQ(volume.read("/a"), "old a");
}

TEST_F(Volume, ACacheFileChangedBehindOurBackIsFetchedAgain) {
  volume.run("read /a");
  write_file(files_db->cachefile_for_path("/a"), "x");
  EXPECT_EQ(volume.read("/a"), "old a");
}

TEST_F(Volume, AnOpenFileFollowsItsRenameAndOutlivesItsDeletion) {
  File file(volume, "/d/f", O_RDWR);
  volume.run("mv /d /e");
  EXPECT_EQ(file.write("NEW", 0), 3);
  volume.drain();
  EXPECT_EQ(server.tree().at("/e/f"), "NEW f");

  const std::string hidden = std::string("/e") + HIDDEN;
  ASSERT_EQ(volume->rename_("/e/f", hidden.c_str()), 0);
  EXPECT_THAT(volume.names("/e"), IsEmpty());
  EXPECT_EQ(volume.look_up(hidden), 0);
  EXPECT_EQ(file.write("+", 5), 1);
  volume.run("rmdir /e; drain");
  EXPECT_EQ(file.read(), "NEW f+");
  file.close();
  EXPECT_EQ(server.tree(), (Tree{{"/a", "old a"}, {"/b", "old b"}}));
  EXPECT_EQ(volume.cache_files(), 0u);
}

TEST_F(Volume, ReplacingAnOpenFileIsNoDeletion) {
  volume.run("write /new new");
  File file(volume, "/a", O_RDONLY);
  file.read();
  server.before = [](const std::string& request, const std::string&) {
    return request == "upload" ? std::optional(FORBIDDEN) : std::nullopt;
  };
  ASSERT_EQ(volume->rename_("/a", HIDDEN), 0);
  ASSERT_EQ(volume->rename_("/new", "/a"), 0);
  volume.drain();
  EXPECT_EQ(server.tree(), start);
  EXPECT_EQ(file.read() + volume.read("/a"), "old anew");

  // The library does not undo its own rename when the real one fails.
  server.renames_stored_entries = false;
  File other(volume, "/b", O_RDONLY);
  volume.run("list /d");
  ASSERT_EQ(volume->rename_("/b", "/.fuse_hidden0000000300000002"), 0);
  ASSERT_EQ(volume->rename_("/d/f", "/b"), -EIO);
  EXPECT_EQ(volume->unlink_("/.fuse_hidden0000000300000002"), 0);
  volume.drain();
  EXPECT_EQ(server.tree(), start);
  EXPECT_EQ(volume.read("/b"), "old b");
}

TEST_F(Volume, AnOpenFileThatOthersChangeNeverMixesVersions) {
  File read(volume, "/a", O_RDWR);
  File unread(volume, "/b", O_RDWR);
  read.read();
  server.add({{"/a", "their a"}, {"/b", "their b"}});
  volume.run("list /");
  EXPECT_EQ(read.read(), "old a");
  EXPECT_EQ(unread.write("T", 0), 1);
  volume.drain();
  EXPECT_EQ(server.tree().at("/b"), "Their b");
}

// A reader that has had part of a file, and then goes past what the cache holds.
struct PartlyReadVolume : Volume, testing::WithParamInterface<bool> {
  const bool fits_cache = GetParam();

  PartlyReadVolume() {
    server.max_size = fits_cache ? 100 * MIB : MIB;
    server.add({{"/big", std::string(2 * MIB, 'o')}});
    volume.run("list /");
  }
};

TEST_P(PartlyReadVolume, NeverGetsBytesOfTheServersNextVersion) {
  File file(volume, "/big", O_RDWR);
  ASSERT_EQ(file.read(0, 4), "oooo");
  server.add({{"/big", std::string(2 * MIB, 'N')}});
  volume.run("list /");
  EXPECT_EQ(file.read(MIB, 4), "error -5");
  EXPECT_EQ(file.read(0, 4), fits_cache ? "oooo" : "error -5");
  // Its writes would reach neither version.
  EXPECT_EQ(volume->ftruncate_(nullptr, 0, &file.info), -EIO);
  EXPECT_EQ(file.write("lost", 0), -EIO);
  EXPECT_EQ(File(volume, "/big", O_RDONLY).read(MIB, 4), "NNNN");
  file.close();
  EXPECT_EQ(volume.read("/big").substr(0, 4), "NNNN");
  volume.drain();
  EXPECT_TRUE(server.tree()["/big"] == std::string(2 * MIB, 'N'));
}

// Another client replaces partly cached files with others of their size, and no listing has told
// of that yet.
TEST_F(Volume, APrefixIsNeverCompletedFromAnotherVersion) {
  server.max_size = 100 * MIB;
  const std::string old_bytes(2 * MIB, 'o');
  const std::string new_bytes(2 * MIB, 'N');
  const std::vector<std::string> paths = {"/open", "/closed", "/written", "/truncated"};
  for (const std::string& path : paths) server.add({{path, old_bytes}});
  volume.run("list /");
  File reader(volume, "/open", O_RDONLY);
  ASSERT_EQ(reader.read(0, 4), "oooo");
  for (const char* path : {"/closed", "/written", "/truncated"})
    ASSERT_EQ(File(volume, path, O_RDONLY).read(0, 4), "oooo");
  for (const std::string& path : paths) server.add({{path, new_bytes}});

  // Its reader keeps what it had of the old version, and gets nothing of the new.
  EXPECT_EQ(reader.read(MIB, 4), "error -5");
  EXPECT_EQ(reader.read(0, 4), "oooo");
  for (const char* path : {"/closed", "/open"})
    EXPECT_TRUE(File(volume, path, O_RDONLY).read(0, 2 * MIB) == new_bytes) << path;
  EXPECT_EQ(File(volume, "/written", O_WRONLY).write("W", 0), 1);
  EXPECT_EQ(apply("truncate /truncated 10"), 0);
  volume.drain();
  EXPECT_EQ(server.tree()["/truncated"], "NNNNNNNNNN");
  EXPECT_TRUE(server.tree()["/written"] == "W" + new_bytes.substr(1));
  EXPECT_TRUE(server.tree()["/closed"] == new_bytes);
}

// Another client replaces a partly cached file after an open has looked it up, and before the first
// bytes that the open fetches: the look-up found the version that the cache holds.
TEST_F(Volume, AFileReplacedJustAfterItsLookUpIsNeverJoinedToWhatTheCacheHolds) {
  server.max_size = 100 * MIB;
  const std::string old_bytes(8 * MIB, 'o');
  const std::string new_bytes(8 * MIB, 'N');
  struct Case {
    const char* path;
    size_t cached;  // what an earlier open read
    size_t next;
  };
  for (const auto& [path, cached, next] :
       {Case{"/prefix", 0, 3 * MIB}, {"/pieces", 5 * MIB, 7 * MIB}}) {
    server.add({{path, old_bytes}});
    volume.run("list /");
    ASSERT_EQ(File(volume, path, O_RDONLY).read(cached, 4), "oooo");
    bool replaced = false;
    server.before = [&](const std::string& request,
                        const std::string& at) -> std::optional<ConnectionResult> {
      if (request == "download" && at == path && !std::exchange(replaced, true)) {
        server.add({{path, new_bytes}});
      }
      return std::nullopt;
    };
    File reader(volume, path, O_RDONLY);
    // Its reader keeps the version that it began with, and gets nothing of the new.
    EXPECT_EQ(reader.read(next, 4), "error -5") << path;
    EXPECT_EQ(reader.read(cached, 4), "oooo") << path;
    server.before = nullptr;
    EXPECT_TRUE(replaced) << path;
    File later(volume, path, O_RDONLY);
    EXPECT_EQ(later.read(next, 4), "NNNN") << path;
    EXPECT_EQ(later.read(cached, 4), "NNNN") << path;
  }
}

// The volume deletes a file that its reader has open, after only the cache served it since the
// look-up: the rest comes from the server's copy, unless another client has replaced that too.
TEST_F(Volume, AFileDeletedAfterItsLookUpIsReadOnFromTheServersCopyAsItWas) {
  server.max_size = 100 * MIB;
  const std::string old_bytes(8 * MIB, 'o');
  const struct {
    const char* path;
    bool replaced;
    const char* rest;
  } cases[] = {{"/big", false, "oooo"}, {"/d/big", false, "oooo"}, {"/other", true, "error -5"}};
  for (const auto& [path, replaced, rest] : cases) {
    server.add({{path, old_bytes}});
    volume.run("list /; list /d");
    ASSERT_EQ(File(volume, path, O_RDONLY).read(0, 4), "oooo") << path;
    File reader(volume, path, O_RDONLY);
    ASSERT_EQ(reader.read(0, 4), "oooo") << path;
    // As the library deletes a file that it has open.
    const std::string hidden = std::string(parent_key(path)) + HIDDEN;
    ASSERT_EQ(volume->rename_(path, hidden.c_str()), 0) << path;
    if (replaced) server.add({{path, std::string(8 * MIB, 'N')}});
    EXPECT_EQ(reader.read(3 * MIB, 4), rest) << path;
    EXPECT_EQ(reader.read(0, 4), "oooo") << path;
    EXPECT_EQ(reader.close(), 0) << path;
    volume->unlink_(hidden.c_str());  // as the library does after the last release
    volume.drain();
  }
}

// The library hides the name of a file that it has open before that name is deleted or replaced,
// also when its readers kept the version that the name gave before the server's next one.
TEST_F(Volume, ANameWhoseReadersKeepTheOlderVersionIsDeletedOrReplacedForReal) {
  server.max_size = MIB;
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    server.add({{"/big", std::string(2 * MIB, 'o')}});
    volume.run("list /");
    File file(volume, "/big", O_RDONLY);
    ASSERT_EQ(file.read(0, 4), "oooo");
    server.add({{"/big", std::string(2 * MIB, 'N')}});
    volume.run(replaced ? "list /; write /new new" : "list /");
    ASSERT_EQ(volume->rename_("/big", HIDDEN), 0);
    if (replaced) {
      ASSERT_EQ(volume->rename_("/new", "/big"), 0);
    }
    volume.drain();
    Tree expected = start;
    if (replaced) expected["/big"] = "new";
    EXPECT_EQ(server.tree(), expected);
    EXPECT_EQ(file.read(MIB, 4), "error -5");
    struct stat st {};
    ASSERT_EQ(volume->getattr_(HIDDEN, &st), 0);
    EXPECT_EQ(st.st_size, 2 * MIB);
    EXPECT_EQ(file.close(), 0);
    volume->unlink_(HIDDEN);  // as the library does after the last release
    volume.drain();
    EXPECT_EQ(server.tree(), expected);
    EXPECT_EQ(volume.tree(), expected);
  }
}

// As on a local disk, the handles keep the file that its name no longer gives.
TEST_P(PartlyReadVolume, KeepsAFileThatIsDeletedOrReplaced) {
  for (const char* replace :
       {"rm /big", "write /new new; mv /new /big", "write /new new; drain; mv /new /big"}) {
    SCOPED_TRACE(replace);
    server.add({{"/big", std::string(2 * MIB, 'o')}});
    volume.run("list /");
    File file(volume, "/big", O_RDWR);
    ASSERT_EQ(file.read(0, 4), "oooo");
    volume.run(replace);
    EXPECT_EQ(file.read(MIB, 4), "oooo");
    volume.drain();
    const bool replaced = contains(replace, "mv");
    EXPECT_EQ(server.tree()["/big"], replaced ? "new" : "");
    if (fits_cache) {
      EXPECT_EQ(file.read(2 * MIB - 4, 8), "oooo");
      EXPECT_EQ(file.write("written", MIB), 7);
      EXPECT_EQ(file.read(MIB, 9), "writtenoo");
    } else {
      // Only the server had the rest.
      EXPECT_EQ(file.read(MIB + 4, 4), "error -5");
    }
    EXPECT_EQ(file.close(), 0);
    volume.drain();
    EXPECT_EQ(server.tree()["/big"], replaced ? "new" : "");
    if (replaced) volume.run("rm /big; drain");
  }
  EXPECT_EQ(volume.cache_files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, PartlyReadVolume, testing::Bool(), [](const auto& info) {
  return info.param ? "FitsTheCache" : "TooLargeForTheCache";
});

TEST_F(Volume, ADeletionWaitsOutAnOutageThatCutsTheFetchOfTheOpenFile) {
  server.max_size = 100 * MIB;
  server.add({{"/big", std::string(2 * MIB, 'o')}});
  volume.run("list /");
  File file(volume, "/big", O_RDONLY);
  ASSERT_EQ(file.read(0, 4), "oooo");
  int cut = 0;
  server.before = [&](const std::string& request, const std::string&) {
    return request == "download" && cut++ < 2 ? std::optional(NETWORK_ERROR) : std::nullopt;
  };
  volume.run("rm /big; step; step");
  EXPECT_TRUE(server.tree().contains("/big"));
  volume.drain();
  EXPECT_FALSE(server.tree().contains("/big"));
  EXPECT_EQ(file.read(2 * MIB - 4, 8), "oooo");
}

// The changes that were to move it are undone, and the server still has it where it was.
TEST(PartlyReadOrphan, ReadsOnFromWhereTheServerKeptItAfterAnUndo) {
  TestVolume volume(BY_PATH, {{"/a", std::string(2 * MIB, 'o')}});
  volume.server.max_size = 100 * MIB;
  volume.run("list /");
  File file(volume, "/a", O_RDONLY);
  ASSERT_EQ(file.read(0, 4), "oooo");
  volume.server.before = [](const std::string& request, const std::string&) {
    return request == "mkdir" ? std::optional(FORBIDDEN) : std::nullopt;
  };
  volume.run("mkdir /d; mv /a /d/a; rm /d/a; step");
  ASSERT_THAT(volume.host.lines(), Contains("MORROWLANE_BACKGROUND_MESSAGE:Could not create /d"));
  volume.server.add({{"/d/", ""}, {"/d/a", std::string(2 * MIB, 'X')}});
  EXPECT_EQ(file.read(MIB, 4), "oooo");
  volume.drain();
  EXPECT_TRUE(volume.server.tree()["/a"] == std::string(2 * MIB, 'o'));
  EXPECT_EQ(volume.read("/a").substr(0, 4), "oooo");
}

TEST_F(Volume, RefusesWhatItCannotKeep) {
  server.add({{"/full/", ""}, {"/full/x", ""}, {"/view/", ""}, {"/view/v", "v"}});
  server.revisions_view = "/view";
  const std::pair<const char*, int> cases[] = {
      {"rmdir /d", -ENOTEMPTY},     {"mkdir /x", 0},
      {"mv /x /full", -ENOTEMPTY},  {"mv /d /e", 0},
      {"rmdir /e", -ENOTEMPTY},     {"mv /e /e/in", -EINVAL},
      {"mv /a /c:d", -EPERM},       {"write /c:d x", -EPERM},
      {"mkdir /c:d", -EACCES},      {"write /n.url x", -EPERM},
      {"write /my.urls.py x", 0},   {"write /a/x x", -ENOTDIR},
      {"write /view/v x", -EACCES}, {"write /view/n x", -EACCES},
      {"rm /view/v", -EACCES},      {"truncate /view/v 0", -EACCES},
      {"mkdir /view/x", -EACCES},   {"mv /view/v /v", -EACCES},
      {"mv /a /view/a", -EACCES},   {"rmdir /view", -EACCES},
  };
  for (const auto& [step, result] : cases) EXPECT_EQ(apply(step), result) << step;
}

TEST_F(Volume, ANameThatTheServerCantHoldIsRefusedAtOnce) {
  server.refused_characters = "\x01";
  volume.run("list /");
  const std::pair<std::string, int> cases[] = {
      {"write /a\x01z x", -EINVAL}, {"mkdir /a\x01z", -EINVAL}, {"mkdir /d/x\x01", -EINVAL},
      {"mv /a /a\x01z", -EINVAL},   {"mv /d /z\x01", -EINVAL},  {"write /az x", 0},
  };
  for (const auto& [step, result] : cases) EXPECT_EQ(apply(step), result) << step;
  EXPECT_EQ(volume->mknod_("/n\x01", S_IFREG | 0644, 0), -EINVAL);
  volume.drain();
  EXPECT_EQ(server.tree(), volume.tree());
  EXPECT_TRUE(server.tree().contains("/az"));
}

TEST_F(Volume, AMoveThatTheServerCantMakeIsLeftToTheCallerToCopy) {
  volume.run("list /");
  const std::string elsewhere = files_db->get("/d")->id;
  server.movable = [&](const std::string&, const std::string& folder) {
    return folder != elsewhere;
  };
  const std::pair<std::string, int> cases[] = {
      {"mv /a /d/a", -EXDEV}, {"mkdir /d/new", 0}, {"mv /b /d/new/b", -EXDEV},
      {"mv /d/f /d/g", 0},    {"mv /d/g /g", 0},   {"mv /a /c", 0},
  };
  for (const auto& [step, result] : cases) EXPECT_EQ(apply(step), result) << step;
  volume.drain();
  EXPECT_EQ(server.tree(), volume.tree());
  EXPECT_TRUE(server.tree().contains("/g"));
}

TEST_F(Volume, ANameLongerThanTheVolumeAllowsIsRefusedAtOnce) {
  volume.run("list /");
  const std::string longest(255, 'n');
  const std::string too_long = longest + "n";
  // 240 bytes as given, which the volume sends in form C, twice as long.
  std::string widens;
  for (int letter = 0; letter < 80; ++letter) widens += "\u095b";
  const std::pair<std::string, int> cases[] = {
      {"write /" + too_long + " x", -ENAMETOOLONG},
      {"mkdir /" + too_long, -ENAMETOOLONG},
      {"write /" + widens + " x", -ENAMETOOLONG},
      {"mkdir /" + widens, -ENAMETOOLONG},
      {"mv /a /" + widens, -ENAMETOOLONG},
      {"mv /a /d/" + too_long, -ENAMETOOLONG},
      {"mv /d /" + too_long, -ENAMETOOLONG},
      {"write /" + longest + " x", 0},
      {"mkdir /d/" + longest, 0},
  };
  for (const auto& [step, result] : cases) EXPECT_EQ(apply(step), result) << step;
  for (const std::string& name : {too_long, widens})
    EXPECT_EQ(volume->mknod_(("/" + name).c_str(), S_IFREG | 0644, 0), -ENAMETOOLONG);
  EXPECT_EQ(volume->mknod_(("/d/" + longest + "/" + longest).c_str(), S_IFREG | 0644, 0), 0);
  volume.drain();
  EXPECT_EQ(server.tree(), volume.tree());
  EXPECT_TRUE(server.tree().contains("/" + longest));
  EXPECT_TRUE(server.tree().contains("/d/" + longest + "/" + longest));
}

TEST_F(Volume, ANameLongerThanTheVolumeAllowsIsLeftOutOfListingsAndLoggedOnce) {
  const std::string longest = "/d/" + std::string(255, 'n');
  server.add({{longest, "kept"},
              {"/d/" + std::string(256, 'n'), "x"},
              {"/d/" + std::string(4000, 'n'), "x"}});
  configure_logging();
  testing::internal::CaptureStdout();
  EXPECT_THAT(volume.names("/d"), ElementsAre("f", longest.substr(3)));
  volume.run("list /d");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(volume.read(longest), "kept");
  EXPECT_EQ(volume.look_up("/d/" + std::string(256, 'n')), -ENOENT);
  // Each name once, though its folder was listed twice.
  EXPECT_EQ(count_of(log, "longer than"), 2u) << log;
}

// A service that lets the user only read a file says so by its mode, and the volume keeps to it:
// a change would stay on this computer for good.
TEST_F(Volume, AFileThatTheServerLetsOnlyBeReadCantBeChanged) {
  server.edit_listing = [](std::vector<RepoObject>& entries) {
    for (RepoObject& entry : entries) {
      if (entry.name == "a") entry.permissions = 0444;
    }
  };
  volume.run("list /");
  struct stat st {};
  ASSERT_EQ(volume->getattr_("/a", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  for (const int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC}) {
    EXPECT_EQ(File(volume, "/a", flags).error(), -EACCES) << flags;
  }
  EXPECT_EQ(volume->truncate_("/a", 1), -EACCES);
  EXPECT_EQ(File(volume, "/a", O_RDONLY).read(), "old a");
  EXPECT_EQ(File(volume, "/b", O_WRONLY).error(), 0);
  volume.drain();
  EXPECT_EQ(server.tree(), start);
}

TEST_F(Volume, TimesPastTheYear2038AreKept) {
  constexpr int64_t DAY_IN_2039 = 2'177'452'800;
  server.edit_listing = [](std::vector<RepoObject>& entries) {
    for (RepoObject& entry : entries) {
      if (entry.name == "b") entry.mtime = DAY_IN_2039;
    }
  };
  volume.run("list /");
  const timespec times[] = {{0, UTIME_OMIT}, {2'147'483'648, 0}};
  EXPECT_EQ(volume->utimens_("/a", times), 0);
  volume.run("mkdir /n");
  EXPECT_EQ(volume->utimens_("/n", times), 0);

  const auto expect_times = [&] {
    struct stat st {};
    ASSERT_EQ(volume->getattr_("/a", &st), 0);
    EXPECT_EQ(st.st_mtime, 2'147'483'648);
    ASSERT_EQ(volume->getattr_("/b", &st), 0);
    EXPECT_EQ(st.st_mtime, DAY_IN_2039);
    ASSERT_EQ(volume->getattr_("/n", &st), 0);
    EXPECT_EQ(st.st_mtime, 2'147'483'648);
  };
  expect_times();
  volume.restart();
  expect_times();
}

TEST_F(Volume, NothingIsDoneInAFolderThatCannotBeListed) {
  server.renames_folders = false;
  volume.run("list /; down");
  for (const char* step : {"rmdir /d", "write /d/f x", "mv /a /d/f", "mv /d /e"}) {
    EXPECT_EQ(apply(step), -EIO) << step;
  }
  volume.run("up; step; step");
  EXPECT_EQ(apply("mv /d /e"), -EIO);
  EXPECT_EQ(apply("rmdir /d"), -ENOTEMPTY);
}

TEST_F(Volume, AFolderWhoseFirstListingFailsIsNoEmptyFolder) {
  const auto read_folder = [&](const char* path) {
    fuse_file_info info{};
    volume->opendir_(path, &info);
    const auto ignore = [](void*, const char*, const struct stat*, off_t) { return 0; };
    volume.repo().pull(path);
    const int result = volume->readdir_(path, nullptr, ignore, 0, &info);
    volume->releasedir_(path, &info);
    return result;
  };
  volume.run("list /");
  // Refused, unreadable, and an outage.
  for (const ConnectionResultErrorCode failure : {FORBIDDEN, GENERIC_ERROR, NETWORK_ERROR}) {
    server.before = [&](const std::string& request, const std::string& path) {
      return request == "listdir" && path == "/d" ? std::optional(failure) : std::nullopt;
    };
    EXPECT_EQ(read_folder("/d"), -EIO) << failure;
    EXPECT_EQ(volume.look_up("/d/f"), -EIO) << failure;
    EXPECT_EQ(volume.look_up("/d/g"), -EIO) << failure;
  }
  server.before = nullptr;
  EXPECT_THAT(volume.names("/d"), ElementsAre("f"));

  // What was listed once is answered from the rows.
  volume.run("down");
  EXPECT_EQ(read_folder("/d"), 0);
  EXPECT_EQ(volume.look_up("/d/f"), 0);
  EXPECT_EQ(volume.look_up("/d/g"), -ENOENT);
  EXPECT_EQ(volume.look_up("/e/g"), -ENOENT);
}

// An undo has its folders listed again, and until that has been done their rows still answer.
TEST_F(Volume, AFolderThatAnUndoChangedAnswersWhileTheServerIsAway) {
  volume.run("list /; list /d");
  server.before = [](const std::string& request, const std::string& path) {
    if (request == "listdir" && path == "/d") return std::optional(NETWORK_ERROR);
    return request == "rename" && path == "/d/f" ? std::optional(FORBIDDEN) : std::nullopt;
  };
  volume.run("mv /d/f /d/g; drain; down");
  EXPECT_EQ(volume.look_up("/d/f"), 0);
  EXPECT_EQ(volume.look_up("/d/g"), -ENOENT);
  EXPECT_EQ(volume.names("/d"), std::vector<std::string>{"f"});
}

TEST_F(Volume, WithoutRemoteRenamesOnlyNewEntriesMove) {
  server.renames_stored_entries = false;
  EXPECT_EQ(apply("mv /a /c"), -EIO);
  volume.run("mkdir /x; write /x/t new; mv /x /y; mv /y/t /a; drain");
  EXPECT_EQ(server.tree(),
            (Tree{{"/a", "new"}, {"/b", "old b"}, {"/d/", ""}, {"/d/f", "old f"}, {"/y/", ""}}));
}

TEST_F(Volume, TheRootOfABucketStoreTakesNoEntries) {
  // A remote path of "/" names the account's top level, as no remote path does.
  const std::pair<const char*, const char*> stores[] = {{"s3", nullptr}, {"swift", "/"}};
  for (const auto& [type, remote_path] : stores) {
    server.options["type"] = type;
    if (remote_path) server.options["remotePath"] = remote_path;
    EXPECT_EQ(apply("mkdir /photos"), -EACCES) << type;
    EXPECT_EQ(apply("write /loose x"), -EPERM) << type;
    EXPECT_EQ(apply("mv /d/f /f"), -EPERM) << type;
    EXPECT_EQ(volume->mkdir_("/New Folder 2", 0755), -EAGAIN) << type;
  }
  EXPECT_THAT(volume.host.lines("MORROWLANE_MAKE"),
              ElementsAre("MORROWLANE_MAKE_BUCKET", "MORROWLANE_MAKE_BUCKET"));
}

TEST_F(Volume, NamesKeepTheFormThatTheServerHas) {
  server.add({{"/e\u0301/", ""}, {"/e\u0301/f", "x"}, {"/a:b", "colon"}});
  volume.run("append /e\u0301/f y; write /e\u0301/o\u0308 z; append /a:b +; drain");
  const Tree stored = server.tree();
  EXPECT_EQ(stored.at("/e\u0301/f") + stored.at("/e\u0301/\u00f6") + stored.at("/a:b"),
            "xyzcolon+");
  EXPECT_EQ(volume.read("/e\u0301/o\u0308"), "z");
}

TEST_F(Volume, ShortcutsAndAttributePathsAreMadeUp) {
  std::string text = "<plist>a link to an online document</plist>";
  server.edit_listing = [&](std::vector<RepoObject>& entries) { entries[0].cache_file = text; };
  EXPECT_EQ(File(volume, "/a", O_RDONLY).read(7, 6), "a link");
  EXPECT_EQ(apply("append /a x"), -EPERM);
  text = "../../../../../etc/passwd, which is no file name";
  volume.run("list /");
  EXPECT_EQ(volume.read("/a"), text);
  EXPECT_EQ(files_db->cachefile_for_path("/a"), "");

  const std::string id = files_db->get("/b")->id;
  struct stat st {};
  EXPECT_EQ(volume.look_up("/b:com.morrowlane.objectID", &st), 0);
  EXPECT_EQ(st.st_size, std::ssize(id));
  EXPECT_EQ(volume.read("/b:com.morrowlane.objectID"), id);
  EXPECT_EQ(volume.read("/b:com.morrowlane.fileIconID"), "0");
  EXPECT_EQ(attribute("/b", "com.morrowlane.objectID"), id);
  EXPECT_EQ(attribute("/b", "com.morrowlane.objectID", 1), std::to_string(-ERANGE));
}

TEST_F(Volume, ExtendedAttributesHideTheVolumesOwn) {
  volume.run("list /");
  char list[100];
  EXPECT_EQ(attribute("/a", "user.x"), std::to_string(-ENOATTR));
  EXPECT_EQ(volume->listxattr_("/a", list, sizeof list), 0);
  for (const char* name : {"user.x", "com.apple.quarantine", "com.apple.system.Security"}) {
    EXPECT_EQ(volume->setxattr_("/a", name, "v", 1, 0, 0), 0);
  }
  EXPECT_EQ(volume->setxattr_("/a", "com.morrowlane.x", "v", 1, 0, 0), -EPERM);
  EXPECT_EQ(volume->listxattr_("/a", list, sizeof list), 7);
  EXPECT_STREQ(list, "user.x");
  EXPECT_EQ(volume->listxattr_("/a", list, 3), -ERANGE);
  EXPECT_EQ(attribute("/a", "com.apple.system.Security"), "v");
  EXPECT_EQ(volume->removexattr_("/a", "user.x"), 0);
  EXPECT_EQ(volume->removexattr_("/a", "user.x"), -ENOATTR);
  EXPECT_EQ(volume.read("/a"), "old a");
}

TEST_F(Volume, TimesAndSizesAreSetEvenWhereTheModeCannotBe) {
  volume.run("list /");
  setattr_x change;
  change.valid = SETATTR_WANTS_MODE | SETATTR_WANTS_SIZE | SETATTR_WANTS_MODTIME;
  change.size = 3;
  change.modtime.tv_sec = 1234;
  EXPECT_EQ(volume->setattr_x_("/a", &change), 0);
  const timespec omitted[] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  volume->utimens_("/a", omitted);
  EXPECT_EQ(files_db->get("/a")->mtime, 1234);
  EXPECT_EQ(volume.read("/a"), "old");

  const timespec now[] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  volume->utimens_("/a", now);
  EXPECT_EQ(files_db->get("/a")->mtime, now_seconds());
  EXPECT_EQ(volume->utimens_("/missing", now), 0);
  EXPECT_FALSE(files_db->get("/missing"));
}

TEST_F(Volume, AListingResumesWhereTheKernelsBufferWasFull) {
  mofs_v5 = false;
  server.add({{"/.morrowlane/", ""}});
  volume.run("list /");
  struct Page {
    std::vector<std::string> names;
    off_t next = 0;
    int room = 0;
  } page;
  const auto fill = [](void* buffer, const char* name, const struct stat*, off_t next) {
    Page& page = *static_cast<Page*>(buffer);
    if (page.room-- == 0) return 1;
    page.names.push_back(name);
    page.next = next;
    return 0;
  };
  fuse_file_info info{};
  volume->opendir_("/", &info);
  for (int call = 0; call < 4; ++call) {
    page.room = 2;
    volume->readdir_("/", &page, fill, page.next, &info);
  }
  volume->releasedir_("/", &info);
  EXPECT_THAT(page.names, ElementsAre(".", "..", "a", "b", "d"));
}

}  // namespace
