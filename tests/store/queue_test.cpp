// The sync queue, the merging of listings and the cache, over a real database.
#include <gmock/gmock.h>

#include <future>
#include <set>

#include "core/paths.h"
#include "core/process.h"
#include "platform/attributes.h"
#include "store/database.h"
#include "support/eventually.h"
#include "support/test_volume.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

namespace {

using Answer = std::optional<ConnectionResult>;

MemoryConnection::Hook answering(std::string kind, ConnectionResultErrorCode code) {
  return [=](const std::string& request, const std::string&) {
    return request == kind ? Answer(code) : std::nullopt;
  };
}

struct Queue : testing::TestWithParam<Habits> {
  const Tree start = {{"/a", "old a"}, {"/b", "old b"}, {"/d/", ""}, {"/d/f", "old f"}};
  TestVolume volume{GetParam(), start};
  MemoryConnection& server = volume.server;

  std::vector<std::string> messages() {
    return volume.host.lines("MORROWLANE_BACKGROUND_MESSAGE:");
  }

  // Runs `action` once, when the server has just carried out a request of that kind.
  void during(const std::string& kind, std::function<void()> action) {
    server.after = [=, done = false](const std::string& request, const std::string&) mutable {
      if (request == kind && !std::exchange(done, true)) action();
      return Answer();
    };
  }

  // Shrinks the cache's limit until its scan has evicted the key's copy.
  bool cache_has_made_room(const std::string& key) {
    {
      FilesDB::Lock lock(files_db->db_mutex);
      server.max_size = 1;
    }
    // The scan's thread may not have begun its pause yet.
    return eventually([&] {
      volume.clock.advance(20s);
      return files_db->get(key)->cached_size == 0;
    });
  }

  void expect_on_both_sides(const Tree& expected) {
    volume.drain();
    EXPECT_EQ(server.tree(), expected);
    EXPECT_EQ(volume.tree(), expected);
  }

  // The server refuses the rename of /a to /y, which the script begins with.
  void refuse_rename_in(const std::string& script) {
    server.before = answering("rename", FORBIDDEN);
    volume.run("list /; " + script);
    expect_on_both_sides(start_with({{"/y", "new"}}));
    EXPECT_THAT(messages(),
                testing::Contains("MORROWLANE_BACKGROUND_MESSAGE:Could not rename /a to /y"));
    EXPECT_THAT(messages(), testing::Not(testing::Contains(HasSubstr(" is kept as "))));
  }

  Tree start_with(const Tree& changed, const std::vector<std::string>& gone = {}) const {
    Tree tree = changed;
    tree.insert(start.begin(), start.end());
    for (const std::string& path : gone) tree.erase(path);
    return tree;
  }
};

TEST_P(Queue, UploadsOnceTheWritesHaveStoppedAndTellsTheHost) {
  volume.run("write /n one");
  volume.clock.advance(1500ms);
  volume.run("append /n two");
  volume.clock.advance(1500ms);
  EXPECT_FALSE(files_db->work());
  EXPECT_FALSE(files_db->is_idle());
  volume.drain();
  EXPECT_EQ(server.count("upload"), 1);
  EXPECT_THAT(volume.host.lines("MORROWLANE_"),
              ElementsAre(testing::StartsWith("MORROWLANE_DATACACHE:"), "MORROWLANE_ACTIVE",
                          "MORROWLANE_STATUS:Uploading n", "MORROWLANE_INACTIVE",
                          "MORROWLANE_STATUS:Up to date"));
}

TEST_P(Queue, WhatIsGoneAgainInTimeCostsNoRequest) {
  volume.run("mkdir /x; write /x/t new; mv /x /y; rm /y/t; rmdir /y; drain");
  EXPECT_EQ(server.count("mkdir") + server.count("upload") + server.count("unlink"), 0);
  EXPECT_EQ(volume.cache_files(), 0u);
}

TEST_P(Queue, ChangesMadeDuringARequestAreNotLost) {
  const std::pair<const char*, const char*> requests[] = {
      {"upload", "write /d/n one"}, {"rename", "mv /a /d/n"}, {"mkdir", "mkdir /x; mv /a /d/n"}};
  for (const auto& [request, setup] : requests) {
    for (const char* script : {"write /d/n two", "mv /d/n /m", "rm /d/n", "mv /d /e; mv /e /d",
                               "write /t three; mv /t /d/n", "mv /b /d/n"}) {
      SCOPED_TRACE(std::string(setup) + " then " + script);
      TreeModel model{volume.tree()};
      for (const auto& step : parse_operations(std::string(setup) + ";" + script))
        model.apply(step);
      volume.run(setup);
      during(request, [&] { volume.run(script); });
      expect_on_both_sides(model.tree);
      for (const char* path : {"/d/n", "/m", "/x"}) server.remove(path);
      server.add(start);
      volume.run("list /; list /d");
    }
  }
}

TEST_P(Queue, NamesThatTheServerTakesForOneAreNotGivenOutTwice) {
  server.ignores_case = true;
  volume.run("write /é new; write /Maße 1; write /Masse 2; crash");
  for (const char* script : {"write /A x", "write /É x", "mkdir /D", "mv /b /A", "mv /é /A"}) {
    EXPECT_THROW(volume.run(script), std::runtime_error) << script;
  }
  volume.run("mv /b /B; write /d/A other");
  expect_on_both_sides(start_with(
      {{"/é", "new"}, {"/Maße", "1"}, {"/Masse", "2"}, {"/B", "old b"}, {"/d/A", "other"}},
      {"/b"}));
}

TEST_P(Queue, AnUploadNeverLandsOnANamesake) {
  server.ignores_case = true;
  // The rename is held up for long enough that the upload is due.
  server.before = answering("rename", SERVER_ERROR);
  volume.run("mv /a /c; write /A new; step; step; step");
  server.before = nullptr;
  expect_on_both_sides(start_with({{"/A", "new"}, {"/c", "old a"}}, {"/a"}));

  server.before = answering("rename", FORBIDDEN);
  volume.run("mv /b /e; write /B kept; drain");
  EXPECT_EQ(server.tree().at("/b"), "old b");
  EXPECT_EQ(volume.read("/B"), "kept");
  EXPECT_THAT(messages(), testing::Contains(HasSubstr("Could not upload /B")));
}

TEST_P(Queue, AnOutageUsesNoTriesAndEndsByItself) {
  volume.run("list /; down; write /n new; rm /a");
  for (int step = 0; step < 30; ++step) volume.run("step");
  EXPECT_FALSE(mofs_online);
  EXPECT_TRUE(files_db->is_idle());
  volume.run("up");
  expect_on_both_sides(start_with({{"/n", "new"}}, {"/a"}));
}

// Longer than ten tries would take, every change is answered "busy"; meanwhile another client
// adds a file.
struct BusyService : Queue {
  // The times at which each path's changes were asked for while the service was busy.
  std::map<std::string, std::vector<Milliseconds>> tries;

  void be_busy_until(Milliseconds end, std::chrono::seconds retry_after) {
    server.before = [=, this](const std::string& request, const std::string& path) -> Answer {
      if (request == "listdir" || request == "download" || volume.clock.elapsed() >= end) {
        return std::nullopt;
      }
      if (tries.empty()) server.add({{"/d/theirs", "x"}});
      tries[path].push_back(volume.clock.elapsed());
      ConnectionResult busy = RATE_LIMITED;
      busy.set_retry_after(retry_after);
      return busy;
    };
    volume.run("list /; list /d; mv /a /c; write /n new; append /b +; rm /d/f; drain; list /d");
    expect_on_both_sides(start_with(
        {{"/c", "old a"}, {"/n", "new"}, {"/b", "old b+"}, {"/d/theirs", "x"}}, {"/a", "/d/f"}));
    EXPECT_THAT(messages(), IsEmpty());
    // The deletion waits for the rename before it in the journal.
    EXPECT_THAT(tries, SizeIs(3));
  }

  static std::vector<Milliseconds> pauses(const std::vector<Milliseconds>& times) {
    std::vector<Milliseconds> between;
    for (size_t i = 1; i < times.size(); ++i) between.push_back(times[i] - times[i - 1]);
    return between;
  }
};

TEST_P(BusyService, CostsNoTryAndIsAskedAgainWhenItSays) {
  be_busy_until(30min, 90s);
  for (const auto& [path, times] : tries) {
    EXPECT_GT(times.size(), 10u) << path;
    EXPECT_THAT(pauses(times), testing::Each(testing::Ge(90s))) << path;
  }
}

TEST_P(BusyService, ThatNamesNoPauseIsLeftAloneLongerEachTime) {
  be_busy_until(1h, 0s);
  for (const auto& [path, times] : tries) {
    const std::vector<Milliseconds> between = pauses(times);
    ASSERT_GT(between.size(), 10u) << path;
    for (size_t i = 0; i < between.size(); ++i) {
      EXPECT_GE(between[i], std::min<Milliseconds>(2s * (1 << i), 5min)) << path << " " << i;
      // A try may wait for the others' pauses too.
      EXPECT_LE(between[i], std::min<Milliseconds>(2s * (1 << i), 5min) + 30s) << path << " " << i;
    }
  }
}

TEST_P(Queue, OfflineByChoiceStays) {
  volume.run("write /n new");
  mofs_online.set_enabled(false);
  const int listings = server.count("listdir");
  for (int step = 0; step < 10; ++step) volume.run("step");
  EXPECT_EQ(server.count("listdir") + server.count("upload"), listings);
  mofs_online.set_enabled(true);
  expect_on_both_sides(start_with({{"/n", "new"}}));
}

TEST_P(Queue, AFailingUploadIsTriedTenTimesAndKeepsItsBytes) {
  int tries = 0;
  Milliseconds first{0};
  Milliseconds last{0};
  server.before = [&](const std::string& request, const std::string&) -> Answer {
    if (request != "upload") return std::nullopt;
    if (++tries == 1) first = volume.clock.elapsed();
    // A service may fail for minutes on end.
    last = volume.clock.elapsed();
    if (tries % 2) throw std::runtime_error("on purpose");
    return SERVER_ERROR;
  };
  volume.run("write /a new; drain; list /; crash; drain");
  EXPECT_EQ(tries, 10);
  EXPECT_GE(last - first, 15min);
  EXPECT_EQ(files_db->get("/a")->operation, OP_WRITE_ERROR);
  EXPECT_EQ(volume.read("/a"), "new");
  EXPECT_THAT(messages(), ElementsAre(HasSubstr("/a")));

  server.before = nullptr;
  volume.run("append /a er");
  expect_on_both_sides(start_with({{"/a", "newer"}}));
}

TEST_P(Queue, AFailureWithoutCredentialsIsNoOutage) {
  // As when the request for a token can't even be sent.
  server.connected = false;
  int tries = 0;
  server.before = [&](const std::string& request, const std::string&) -> Answer {
    if (request != "upload") return std::nullopt;
    ++tries;
    return GENERIC_ERROR;
  };
  volume.run("write /n new; drain");
  EXPECT_EQ(tries, 10);
  EXPECT_EQ(files_db->get("/n")->operation, OP_WRITE_ERROR);
  EXPECT_THAT(messages(), ElementsAre(HasSubstr("/n")));
}

TEST_P(Queue, ARefusedFolderKeepsItsFilesUntilItIsRenamed) {
  server.before = answering("mkdir", FORBIDDEN);
  volume.run("mkdir /x; mkdir /x/y; write /x/y/n new; mv /a /x/a; drain; list /");
  const Tree inside = {{"/x/", ""}, {"/x/y/", ""}, {"/x/y/n", "new"}};
  EXPECT_EQ(volume.tree(), start_with(inside));
  server.before = nullptr;
  volume.run("mv /x /z");
  expect_on_both_sides(start_with({{"/z/", ""}, {"/z/y/", ""}, {"/z/y/n", "new"}}));
}

TEST_P(Queue, RefusedDeletionsAndRenamesAreUndoneAndReported) {
  // The last one comes back with the bytes that the server did not have yet.
  const std::tuple<const char*, const char*, Tree> cases[] = {
      {"unlink", "rm /a", start},
      {"unlink", "rm /d/f; rmdir /d", start},
      {"rename", "mv /a /b", start},
      {"rename", "mv /d /e; mv /e/f /g", start},
      {"rename", "mv /d/f /g; rmdir /d", start},
      {"unlink", "append /a more; rm /a", start_with({{"/a", "old amore"}})}};
  for (const auto& [request, script, expected] : cases) {
    SCOPED_TRACE(script);
    const size_t reported = messages().size();
    server.before = answering(request, FORBIDDEN);
    volume.run(script);
    expect_on_both_sides(expected);
    EXPECT_GT(messages().size(), reported);
  }
}

TEST_P(Queue, ANewFileWhereARefusedRenameReturnsIsKeptBesideIt) {
  server.before = answering("rename", FORBIDDEN);
  volume.run("mv /a /c; append /c +; write /a new");
  expect_on_both_sides(start_with({{"/a", "old a+"}, {"/a (conflict)", "new"}}));
}

TEST_P(Queue, ANewFileReplacesOneWhoseDeletionWasJustRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"write /a one", "one"}, {"write /t two; mv /t /a", "two"}, {"mv /d/f /a", "old f"}};
  for (const auto& [script, content] : cases) {
    server.before = answering("unlink", FORBIDDEN);
    volume.run("rm /a; step");
    server.before = nullptr;
    volume.run(std::string(script) + "; drain");
    EXPECT_EQ(server.tree().at("/a"), content);
    EXPECT_FALSE(server.tree().contains("/a(twin)")) << script;
  }
}

TEST_P(Queue, AReplacedFileStaysUntilTheNewContentIsThere) {
  server.before = answering("upload", FORBIDDEN);
  volume.run("append /a more; mv /a /b; drain");
  EXPECT_EQ(server.tree().at("/b"), "old b");

  // The source of this one has gone from the server.
  volume.run("list /d; write /b x; rm /b; drain; crash");
  server.add({{"/b", "old b"}});
  volume.run("list /; mv /d/f /b");
  server.remove("/d/f");
  expect_on_both_sides({{"/b", "old b"}, {"/d/", ""}});
}

TEST_P(Queue, AFileKnownUnderTwoNamesDoesNotReplaceItself) {
  volume.run("list /d; mkdir /e; drain");
  const std::string from = files_db->get("/d")->id;
  server.rename("/d/f", files_db->get("/d/f")->id, from, "/e/f", files_db->get("/e")->id, false);
  volume.run("list /e; mv /d/f /e/f");
  expect_on_both_sides(start_with({{"/e/", ""}, {"/e/f", "old f"}}, {"/d/f"}));
}

TEST_P(Queue, ARenameThatWasMadeDespiteItsErrorIsNotOverwritten) {
  // The first is the plain attempt, the second puts the old file aside.
  int renames = 0;
  server.before = [&](const std::string& request, const std::string&) {
    return request == "rename" && ++renames == 1 ? Answer(SERVER_ERROR) : std::nullopt;
  };
  server.after = [&](const std::string& request, const std::string&) {
    return request == "rename" && renames == 3 ? Answer(SERVER_ERROR) : std::nullopt;
  };
  volume.run("mv /a /b");
  expect_on_both_sides(start_with({{"/b", "old a"}}, {"/a"}));
}

TEST_P(Queue, AFolderGoesWithItsMarkerEvenIfThatIsOpen) {
  server.add({{"/e/", ""}, {"/e/.marker", ""}});
  TestVolume::File marker(volume, "/e/.marker", O_RDONLY);
  volume.run("rmdir /e");
  EXPECT_EQ(marker.close(), 0);
  expect_on_both_sides(start);
}

TEST_P(Queue, TheServerIsTriedAgainWhileTheWorkerIsBusy) {
  std::atomic<bool> came_back = false;
  during("upload", [&] {
    mofs_online.set_reachable(false);
    volume.clock.advance(5s);
    came_back = eventually([] { return static_cast<bool>(mofs_online); }, 20s);
  });
  volume.run("write /n new");
  volume.start_workers(1);
  volume.drain();
  EXPECT_TRUE(came_back);
}

TEST_P(Queue, NoFileIsPutAsideWhereARenameOverwrites) {
  server.overwrites = true;
  server.before = [](const std::string& request, const std::string& path) {
    return request == "rename" && path == "/a" ? std::optional(FORBIDDEN) : std::nullopt;
  };
  volume.run("mv /a /b");
  expect_on_both_sides(start);
  EXPECT_EQ(server.count("rename"), 0);
}

TEST_P(Queue, AFolderThatOthersHaveFilledIsNotDeleted) {
  volume.run("rm /d/f; rmdir /d");
  server.add({{"/d/theirs", "new"}});
  expect_on_both_sides(start_with({{"/d/theirs", "new"}}, {"/d/f"}));
}

TEST_P(Queue, AFolderThatOthersHaveFilledIsNotDeletedForARenameOverIt) {
  server.add({{"/e/", ""}});
  volume.run("list /; mv /d /e");
  server.add({{"/e/theirs", "new"}});
  volume.drain();
  EXPECT_THAT(server.tree(), testing::Contains(testing::Pair(testing::EndsWith("/theirs"), "new")));
}

TEST_P(Queue, UnsentContentOutlivesItsFolderOnTheServer) {
  server.add({{"/d/e/", ""}, {"/d/clean", "x"}});
  volume.run("read /d/clean; append /d/f +; write /d/e/n new");
  server.remove("/d");
  expect_on_both_sides(start_with({{"/d/f", "old f+"}, {"/d/e/", ""}, {"/d/e/n", "new"}}));
  EXPECT_THAT(messages(), IsEmpty());
}

TEST_P(Queue, AListingDoesNotRevertWhatWasSentWhileItRan) {
  volume.run("list /");
  during("listdir", [&] { volume.run("write /n new; rm /a; append /b +; drain"); });
  volume.run("list /");
  EXPECT_THAT(volume.names(""), ElementsAre("b", "d", "n"));
  EXPECT_EQ(files_db->get("/b")->size, 6);
}

TEST_P(Queue, ListingsBringOthersChangesAndDropWhatWasCached) {
  volume.run("read /a; read /b; read /d/f");
  server.add({{"/a", "new a"}});
  server.remove("/d");
  server.add({{"/d", "now a file"}});
  volume.run("list /");
  EXPECT_EQ(volume.cache_files(), 1u);
  EXPECT_EQ(volume.tree(), server.tree());
}

TEST_P(Queue, WhatTheVolumeSetsOfAFileOutlivesTheNextListing) {
  volume.run("read /a; read /b");
  const auto attribute = [&](const char* path) {
    char value[8];
    const int length = volume->getxattr_(path, "user.tag", value, sizeof value, 0);
    return length < 0 ? std::to_string(length) : std::string(value, length);
  };
  for (const char* path : {"/a", "/b"})
    ASSERT_EQ(volume->setxattr_(path, "user.tag", "t", 1, 0, 0), 0);
  const timespec touched[] = {{0, UTIME_OMIT}, {1234, 0}};
  ASSERT_EQ(volume->utimens_("/a", touched), 0);
  // The server stamps the upload with a time of its own.
  volume.run("append /b +; drain; list /");
  EXPECT_EQ(files_db->get("/a")->mtime, 1234);
  EXPECT_EQ(attribute("/a"), "t");
  EXPECT_EQ(attribute("/b"), "t");
  EXPECT_EQ(volume.cache_files(), 2u);
  EXPECT_EQ(server.count("download"), 2);

  // A change on the server still counts, also where the size stays.
  server.add({{"/a", "new a"}, {"/b", "new b+"}});
  volume.run("list /");
  EXPECT_EQ(volume.read("/a"), "new a");
  EXPECT_EQ(volume.read("/b"), "new b+");
  EXPECT_EQ(attribute("/a"), "t");
}

// What the server has after our own upload or rename has the server's time, which may be its own.
TEST_P(Queue, ASameSizedChangeByAnotherClientAfterOurUploadOrRenameIsSeen) {
  volume.run("read /b; append /a +; mv /b /m; drain");
  server.add({{"/a", "THEIRS"}, {"/m", "THEIR"}});
  volume.run("list /; list /");
  EXPECT_EQ(volume.read("/a"), "THEIRS");
  EXPECT_EQ(volume.read("/m"), "THEIR");
  volume.run("patch /a Z 0; drain");
  EXPECT_EQ(server.tree().at("/a"), "ZHEIRS");
}

// Some servers date nothing, and the time that they don't give must not seem to change.
TEST_P(Queue, EntriesListedWithoutATimeAreToldApartBySize) {
  server.dates_entries = false;
  volume.run("list /; read /a");
  ASSERT_EQ(volume->setxattr_("/a", "user.tag", "t", 1, 0, 0), 0);
  const timespec touched[] = {{0, UTIME_OMIT}, {1234, 0}};
  ASSERT_EQ(volume->utimens_("/a", touched), 0);
  volume.run("append /b +; drain; list /; list /");
  char value[8];
  EXPECT_EQ(volume->getxattr_("/a", "user.tag", value, sizeof value, 0), 1);
  EXPECT_EQ(files_db->get("/a")->mtime, 1234);
  EXPECT_GT(files_db->get("/d")->mtime, 0);
  EXPECT_EQ(volume.cache_files(), 2u);

  server.add({{"/a", "new a+"}, {"/b", "their b"}});
  volume.run("list /");
  EXPECT_EQ(volume.read("/a"), "new a+");
  EXPECT_EQ(volume.read("/b"), "their b");
}

TEST_P(Queue, ListingsAreTidied) {
  server.edit_listing = [](std::vector<RepoObject>& entries) {
    const RepoObject file = entries[0];
    for (const std::string& name :
         {std::string("x\0y", 3), {"."}, {".."}, {""}, {"x/y"}, {"~$b"}}) {
      entries.emplace_back(file).name = name;
    }
    entries.emplace_back(file).mtime = 2'000'000'000;
    entries.emplace_back(file).mtime = 1;
  };
  EXPECT_THAT(volume.names(""), ElementsAre("a", "b", "d", "~$b"));
  EXPECT_EQ(files_db->get("/a")->mtime, 2'000'000'000);
  EXPECT_EQ(files_db->get("/b")->permissions, 0555);
}

TEST_P(Queue, EvictionSparesWhatIsOpenUnsentOrKeptOffline) {
  server.add({{"/c", "old c"}});
  volume.run("list /");
  files_db->setSyncState("/d", SYNC_REQUESTED);
  volume.run("drain; read /c; write /n new");
  EXPECT_EQ(files_db->get("/d/f")->sync_state, SYNC_HELD);
  TestVolume::File open(volume, "/a", O_RDONLY);
  open.read();

  ASSERT_TRUE(cache_has_made_room("/c"));
  server.down = true;
  EXPECT_EQ(volume.read("/c"), "error -5");
  EXPECT_EQ(open.read() + volume.read("/n") + volume.read("/d/f"), "old anewold f");
}

TEST_P(Queue, ExtendedAttributesOutliveEvictionRenamesAndRestarts) {
  server.add({{"/c", "old c"}});
  volume.run("list /; read /c");
  const auto attribute = [&](const char* path) {
    char value[8];
    const int length = volume->getxattr_(path, "user.tag", value, sizeof value, 0);
    return length < 0 ? std::to_string(length) : std::string(value, length);
  };
  ASSERT_EQ(volume->setxattr_("/c", "user.tag", "file", 4, 0, 0), 0);
  ASSERT_EQ(volume->setxattr_("/d", "user.tag", "folder", 6, 0, 0), 0);
  const uint64_t limit = server.max_size;
  ASSERT_TRUE(cache_has_made_room("/c"));
  server.max_size = limit;
  EXPECT_EQ(attribute("/c"), "file");
  volume.run("mv /c /d/c");
  EXPECT_EQ(attribute("/c"), std::to_string(-ENOENT));
  volume.restart();
  EXPECT_EQ(attribute("/d/c"), "file");
  EXPECT_EQ(attribute("/d"), "folder");

  // As an earlier version left them: on a cache file, and the database without their column.
  volume.run("read /a");
  volume.freeze();
  const std::string frozen = dirname_from_path(volume.account_folder()) + "/frozen";
  Database(frozen + "/mofs_files.db").run("ALTER TABLE FILES DROP COLUMN attributes");
  const std::string cache_file = frozen + "/" + files_db->get("/a")->cache_file;
  ASSERT_EQ(platform::set_attribute(cache_file, "user.tag", "kept", 4, 0, 0), 0);
  volume.restart();
  EXPECT_EQ(attribute("/a"), "kept");
  char list[32];
  EXPECT_EQ(volume->listxattr_("/a", list, sizeof list), 9);
  EXPECT_EQ(volume->removexattr_("/a", "user.tag"), 0);
  EXPECT_EQ(attribute("/a"), std::to_string(-ENOATTR));
}

// An earlier version left the attributes of a deleted file with unsent bytes on the cache file that
// its refused deletion brings back.
TEST_P(Queue, AttributesOfAFileSetAsideAreTakenOverFromAnEarlierVersion) {
  volume.run("list /; append /a more; rm /a");
  volume.freeze();
  const std::string frozen = volume.frozen_account_folder();
  Database(frozen + "/mofs_files.db").run("ALTER TABLE FILES DROP COLUMN attributes");
  int cache_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(frozen)) {
    if (entry.path().filename().string().size() != 10) continue;
    ASSERT_EQ(platform::set_attribute(entry.path(), "user.tag", "kept", 4, 0, 0), 0);
    ++cache_files;
  }
  ASSERT_EQ(cache_files, 1);
  volume.restart();
  server.before = answering("unlink", FORBIDDEN);
  expect_on_both_sides(start_with({{"/a", "old amore"}}));
  char value[8];
  const int length = volume->getxattr_("/a", "user.tag", value, sizeof value, 0);
  EXPECT_EQ(length < 0 ? std::to_string(length) : std::string(value, std::max(length, 0)), "kept");
}

TEST_P(Queue, BytesWrittenBeforeACrashAreSentEvenIfTheFileWasNotClosed) {
  {
    TestVolume::File file(volume, "/a", O_WRONLY);
    file.write("NEW", 0);
    file.write("+", 5);
    volume.freeze();
  }
  volume.restart();
  expect_on_both_sides(start_with({{"/a", "NEW a+"}}));
}

TEST_P(Queue, ADamagedCacheFileDoesNotReplaceTheServersCopy) {
  volume.run("append /a more");
  std::filesystem::resize_file(files_db->cachefile_for_path("/a"), 2);
  volume.run("crash; drain");
  EXPECT_EQ(server.tree(), start);
  EXPECT_THAT(messages(), SizeIs(1));
}

// Without its database the account can't tell what its cache files are, so none is thrown away.
// Each volume has a suite of its own, since the clock that it replaces is the process's.
using LostDatabase = testing::TestWithParam<Habits>;

TEST_P(LostDatabase, LeavesItsCacheFilesInAFolderOfTheirOwn) {
  for (const bool emptied : {false, true}) {
    SCOPED_TRACE(emptied);
    TestVolume lost(GetParam(), {{"/a", "old a"}, {"/b", "old b"}});
    lost.run("list /; write /n new; append /a +; read /b; crash");
    const std::string recovered = lost.account_folder() + "/recovered";
    EXPECT_FALSE(std::filesystem::exists(recovered));
    lost.freeze();
    const std::filesystem::path database = lost.frozen_account_folder() / "mofs_files.db";
    std::filesystem::remove(database.string() + "-journal");
    std::filesystem::remove(database.string() + "-wal");
    if (emptied) {
      std::filesystem::resize_file(database, 0);
    } else {
      std::filesystem::remove(database);
    }
    lost.restart();

    std::multiset<std::string> contents;
    for (const auto& [path, content] : read_tree(recovered)) contents.insert(content);
    EXPECT_EQ(contents, (std::multiset<std::string>{"new", "old a+", "old b"}));
    EXPECT_THAT(lost.host.lines("MORROWLANE_BACKGROUND_MESSAGE:"),
                ElementsAre(HasSubstr(recovered)));
    EXPECT_EQ(lost.cache_files(), 0u);
  }
}

// What took the new name after the rename is no part of it, and keeps that name.
TEST_P(Queue, AnUndoneRenameLeavesANewFileOfItsTargetInPlace) {
  refuse_rename_in("mv /a /y; rm /y; write /y new");
}

TEST_P(Queue, AnUndoneRenameLeavesAFileMovedOverItsTargetInPlace) {
  refuse_rename_in("mv /a /y; write /n new; mv /n /y");
}

INSTANTIATE_TEST_SUITE_P(, Queue, testing::Values(BY_PATH, BY_ID),
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(, BusyService, testing::Values(BY_PATH, BY_ID),
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(, LostDatabase, testing::Values(BY_PATH, BY_ID),
                         testing::PrintToStringParamName());

// A refused change is taken back exactly: each entry ends where it was, with the bytes it had, and
// the host hears where an entry had to go instead.
struct Undo : testing::TestWithParam<Habits> {
  const Tree start = {{"/a", "old a"}, {"/b", "old bb"}, {"/d/", ""}, {"/e/", ""}};

  struct Case {
    std::vector<std::string> refused;  // "kind path", or "kind prefix*"
    const char* script;
    Tree expected;
    std::vector<std::string> kept_as = {};  // the lines that say where entries are kept instead
    const char* deleted_by_others = "";
  };

  static MemoryConnection::Hook refusing(std::vector<std::string> refused) {
    return [=](const std::string& request, const std::string& path) {
      for (const std::string& pattern : refused) {
        const size_t blank = pattern.find(' ');
        const std::string wanted = pattern.substr(blank + 1);
        const bool matches = wanted.ends_with('*')
                                 ? path.starts_with(wanted.substr(0, wanted.size() - 1))
                                 : path == wanted;
        if (pattern.substr(0, blank) == request && matches) return Answer(FORBIDDEN);
      }
      return Answer();
    };
  }

  Tree start_with(const Tree& changed, const std::vector<std::string>& gone = {}) const {
    Tree tree = changed;
    tree.insert(start.begin(), start.end());
    for (const std::string& path : gone) tree.erase(path);
    return tree;
  }

  static std::vector<std::string> kept_as(TestVolume& volume) {
    std::vector<std::string> lines;
    for (const std::string& line : volume.host.lines("MORROWLANE_BACKGROUND_MESSAGE:")) {
      if (line.find(" is kept as ") != std::string::npos) lines.push_back(line.substr(30));
    }
    return lines;
  }

  void expect_undone(const Case& c) {
    SCOPED_TRACE(c.script);
    TestVolume volume(GetParam(), start);
    volume.server.before = refusing(c.refused);
    volume.run(c.script);
    if (*c.deleted_by_others) volume.server.remove(c.deleted_by_others);
    volume.drain();
    EXPECT_EQ(volume.server.tree(), c.expected);
    EXPECT_EQ(volume.tree(), c.expected);
    EXPECT_EQ(kept_as(volume), c.kept_as);
    if (c.refused.empty()) {
      EXPECT_THAT(volume.host.lines("MORROWLANE_BACKGROUND_MESSAGE:"), IsEmpty());
    }
  }
};

TEST_P(Undo, PutsBackWhatTheRefusedChangesMovedAndNothingElse) {
  const Case cases[] = {
      // The target of a rename is known by the path that the undo has brought it to.
      {{"rename /a"},
       "write /n new; mv /a /d/a; mv /n /d/a; mv /d /x",
       start_with({{"/x/", ""}, {"/x/a", "new"}}, {"/d/"})},
      {{"rename /a"},
       "mv /a /d/a; rm /d/a; write /d/a new; mv /d /x",
       start_with({{"/x/", ""}, {"/x/a", "new"}}, {"/d/"})},
      // What a change would replace or delete stays, with bytes that the server does not have yet.
      {{"rename /a"}, "write /n new; mv /a /n", start_with({{"/n", "new"}})},
      {{"rename /a"}, "append /b x; mv /a /b", start_with({{"/b", "old bbx"}})},
      {{"unlink /a"}, "append /a more; rm /a", start_with({{"/a", "old amore"}})},
      {{"rename /a"}, "append /a more; mv /a /d/a; rm /d/a", start_with({{"/a", "old amore"}})},
      // Each entry's place is decided once the whole chain is undone.
      {{"rename /a"}, "mv /a /c; mv /c /g; write /c new", start_with({{"/c", "new"}})},
      // The server's copy of a file whose content went up elsewhere comes back to its name.
      {{"unlink /a"},
       "append /a x; mv /a /b; mkdir /a",
       {{"/a", "old a"}, {"/a (conflict)/", ""}, {"/b", "old ax"}, {"/d/", ""}, {"/e/", ""}},
       {"/a is kept as /a (conflict)"}},
      {{"rename /d"},
       "write /d/f one; drain; mv /d /x; mv /x/f /y; write /x/f two",
       start_with({{"/d/f", "one"}, {"/d/f (conflict)", "two"}}),
       {"/x/f is kept as /d/f (conflict)"}},
      // An empty folder that a refused rename would replace stays.
      {{"rename /d"}, "mv /d /e", start},
      {{"rename /d"}, "mkdir /x; write /x/n new; rm /x/n; mv /d /x", start_with({{"/x/", ""}})},
      // A rename over a folder rests on the changes that emptied it.
      {{"rename /d/f"},
       "write /d/f one; drain; mv /d/f /g; mv /e /d",
       start_with({{"/d/f", "one"}})},
      // Someone else has deleted the source: the bytes go to the new name, where nothing is.
      {{}, "append /a more; mv /a /c", start_with({{"/c", "old amore"}}, {"/a"}), {}, "/a"},
  };
  for (const Case& c : cases) expect_undone(c);
}

INSTANTIATE_TEST_SUITE_P(, Undo, testing::ValuesIn(ALL_HABITS), testing::PrintToStringParamName());

// Where a rename does not replace, the old file is put aside for it first.
using UndoWithoutOverwrites = Undo;

TEST_P(UndoWithoutOverwrites, PutsBackWhatWasPutAsideOrSaysWhereItIs) {
  for (const int refused_put_backs : {0, 1, 100}) {
    SCOPED_TRACE(refused_put_backs);
    TestVolume volume(GetParam(), start);
    int put_backs = 0;
    volume.server.before = [&](const std::string& request, const std::string& path) {
      const bool put_back = request == "rename" && path.starts_with("/replaced-");
      const bool refused =
          (put_back && ++put_backs <= refused_put_backs) || (request == "rename" && path == "/a");
      return refused ? Answer(FORBIDDEN) : std::nullopt;
    };
    volume.run("mv /a /b");
    volume.drain();
    Tree expected = start;
    std::vector<std::string> lines;
    if (refused_put_backs == 100) {
      const Tree stored = volume.server.tree();
      const auto aside = std::ranges::find_if(
          stored, [](const auto& entry) { return entry.first.starts_with("/replaced-"); });
      ASSERT_NE(aside, stored.end());
      expected.erase("/b");
      expected[aside->first] = "old bb";
      lines.push_back("/b is kept as " + aside->first);
    }
    EXPECT_EQ(volume.server.tree(), expected);
    EXPECT_EQ(volume.tree(), expected);
    EXPECT_EQ(kept_as(volume), lines);
  }
}

INSTANTIATE_TEST_SUITE_P(, UndoWithoutOverwrites, testing::Values(ALL_HABITS[2], ALL_HABITS[3]),
                         testing::PrintToStringParamName());

struct Stream : testing::Test {
  TestVolume volume{BY_ID, {{"/old", "old"}}};
  const std::string content = random_bytes(5000);

  Stream() {
    volume.server.max_filesize = 1000;
    volume.start_workers(1);
  }

  // The server has the whole file, but the database does not know.
  void crash_after_upload(const std::string& meanwhile) {
    volume.server.after = [this, done = false](const std::string& request, const auto&) mutable {
      if (request == "upload" && !std::exchange(done, true)) volume.freeze();
      return std::optional<ConnectionResultErrorCode>();
    };
    {
      TestVolume::File file(volume, "/big", O_WRONLY | O_CREAT);
      volume->ftruncate_(nullptr, 0, &file.info);
      write_up_to(file, 3000);
      volume.run(meanwhile);
      write_up_to(file, 5000);
    }
    // The writer's close has waited for the end of the upload.
    ASSERT_TRUE(volume.is_frozen());
    volume.run("crash; drain");
    const std::string name = meanwhile.empty() ? "/big" : "/large";
    EXPECT_TRUE(volume.server.tree() == (Tree{{name, content}, {"/old", "old"}}));
    EXPECT_TRUE(volume.read(name) == content);
    EXPECT_THAT(volume.host.lines("MORROWLANE_BACKGROUND"), IsEmpty());
  }

  // As on a local disk: the bytes go nowhere, and the name is free at once.
  void delete_while_streaming(const char* deletion) {
    {
      TestVolume::File file(volume, "/big", O_WRONLY | O_CREAT);
      write_up_to(file, 3000);
      volume.run(deletion);
      write_up_to(file, 5000);
      EXPECT_EQ(file.close(), 0);
    }
    volume.run("write /large again; drain");
    EXPECT_EQ(volume.server.tree(), (Tree{{"/large", "again"}, {"/old", "old"}}));
    EXPECT_EQ(volume.tree(), volume.server.tree());
    EXPECT_THAT(volume.host.lines("MORROWLANE_BACKGROUND"), IsEmpty());
  }

  void write_up_to(TestVolume::File& file, size_t end) {
    for (; written_ < end; written_ += 500) {
      ASSERT_EQ(file.write(content.substr(written_, 500), written_), 500);
    }
  }

 private:
  size_t written_ = 0;
};

TEST_F(Stream, ALargeFileGoesUpWhileItIsWrittenAndRenamed) {
  TestVolume::File file(volume, "/big", O_WRONLY | O_CREAT);
  write_up_to(file, 3000);
  EXPECT_EQ(files_db->get("/big")->operation, OP_WRITE_STREAMING);
  EXPECT_EQ(files_db->cache_used(), 1500u);
  EXPECT_EQ(file.write("x", 10), -EIO);
  EXPECT_EQ(volume.read("/big"), "error -1");
  EXPECT_EQ(volume->flush_(nullptr, &file.info), 0);
  volume.run("mv /big /large");
  write_up_to(file, 5000);
  EXPECT_EQ(file.close(), 0);
  volume.drain();
  EXPECT_EQ(volume.server.tree(), (Tree{{"/large", content}, {"/old", "old"}}));
  EXPECT_EQ(volume.read("/large"), content);
}

TEST_F(Stream, AFileWrittenOutOfOrderGoesUpFromTheCache) {
  TestVolume::File file(volume, "/big", O_WRONLY | O_CREAT);
  file.write(content.substr(100), 100);
  file.write(content.substr(0, 100), 0);
  file.close();
  volume.drain();
  EXPECT_EQ(volume.server.tree().at("/big"), content);
}

TEST_F(Stream, AFailureIsReportedAndLeavesTheOldFile) {
  volume.server.before = answering("upload", NETWORK_ERROR);
  TestVolume::File file(volume, "/old", O_WRONLY);
  volume->ftruncate_(nullptr, 0, &file.info);
  write_up_to(file, 3000);
  files_db->cancel_active_request(files_db->get("/old")->cache_file);
  ASSERT_TRUE(eventually([&] { return !volume.host.lines("MORROWLANE_BACKGROUND").empty(); }));
  EXPECT_EQ(file.write("x", 3000), -EIO);
  EXPECT_EQ(file.close(), -EIO);
  volume.drain();
  EXPECT_EQ(volume.tree(), (Tree{{"/old", "old"}}));
}

TEST_F(Stream, OneThatACrashCutShortIsReported) {
  {
    TestVolume::File file(volume, "/big", O_WRONLY | O_CREAT);
    write_up_to(file, 3000);
    volume.freeze();
  }
  const size_t reported = volume.host.lines("MORROWLANE_BACKGROUND").size();
  volume.run("crash; drain");
  EXPECT_GT(volume.host.lines("MORROWLANE_BACKGROUND").size(), reported);
  EXPECT_EQ(volume.tree(), (Tree{{"/old", "old"}}));
}

TEST_F(Stream, OneThatWasClosedWithAllItsBytesInTheCacheOutlivesACrash) {
  volume.server.needs_length = true;
  volume.server.before = [this, done = false](const std::string& request, const auto&) mutable {
    if (request == "upload" && !std::exchange(done, true)) volume.freeze();
    return Answer();
  };
  {
    TestVolume::File file(volume, "/big", O_WRONLY | O_CREAT);
    write_up_to(file, 5000);
    EXPECT_EQ(files_db->get("/big")->operation, OP_WRITE_STREAMING);
  }
  ASSERT_TRUE(eventually([&] { return volume.is_frozen() && files_db->is_idle(); }));
  volume.run("crash; drain");
  EXPECT_TRUE(volume.server.tree()["/big"] == content);
}

TEST_F(Stream, TheEndOfTheProcessWaitsForOneThatWasClosed) {
  std::future<bool> stored_by_then;
  volume.server.before = [&](const std::string& request, const std::string&) {
    if (request != "upload") return Answer();
    stored_by_then = std::async(std::launch::async, [this] {
      files_db->wait_for_closed_streams();
      return volume.server.tree().contains("/big");
    });
    stored_by_then.wait_for(50ms);
    return Answer();
  };
  TestVolume::File file(volume, "/big", O_WRONLY | O_CREAT);
  write_up_to(file, 5000);
  file.close();
  EXPECT_TRUE(stored_by_then.get());
}

TEST_F(Stream, AFileThatWasClosedIsNotStreamedForWhoeverOpensItNext) {
  volume.run("list /");
  mofs_online.set_enabled(false);
  TestVolume::File writer(volume, "/big", O_WRONLY | O_CREAT);
  const TestVolume::File reader(volume, "/big", O_RDONLY);
  write_up_to(writer, 5000);
  writer.close();
  const TestVolume::File next(volume, "/big", O_RDWR);
  mofs_online.set_enabled(true);
  volume.drain();
  EXPECT_TRUE(volume.server.tree()["/big"] == content);
}

TEST_F(Stream, OneThatACrashFollowedAtOnceIsKept) { crash_after_upload(""); }

TEST_F(Stream, OneThatWasRenamedAndThatACrashFollowedAtOnceIsKept) {
  crash_after_upload("mv /big /large");
}

TEST_F(Stream, OneThatReplacedAFileOfItsSizeAndThatACrashFollowedAtOnceIsKept) {
  volume.server.add({{"/big", random_bytes(content.size())}});
  volume.run("list /");
  crash_after_upload("");
}

// What the server has of that name may be the old file, of the same size.
TEST_F(Stream, OneThatACrashCutShortIsNotTakenForTheOldFile) {
  const std::string before = random_bytes(content.size());
  volume.server.add({{"/big", before}});
  volume.run("list /");
  volume.server.before = [this, done = false](const std::string& request, const auto&) mutable {
    if (request == "upload" && !std::exchange(done, true)) {
      EXPECT_TRUE(eventually([this] { return volume.is_frozen(); }));
    }
    return Answer();
  };
  {
    TestVolume::File file(volume, "/big", O_WRONLY);
    volume->ftruncate_(nullptr, 0, &file.info);
    write_up_to(file, content.size());
    ASSERT_EQ(files_db->get("/big")->operation, OP_WRITE_STREAMING);
    files_db->save();
    volume.freeze();
  }
  const size_t reported = volume.host.lines("MORROWLANE_BACKGROUND").size();
  volume.run("crash; drain");
  EXPECT_GT(volume.host.lines("MORROWLANE_BACKGROUND").size(), reported);
  EXPECT_TRUE(volume.server.tree()["/big"] == before);
  EXPECT_TRUE(volume.read("/big") == before);
}

// A server that writes a file as its bytes arrive may hold a cut one of just the size recorded.
TEST_F(Stream, OneThatACrashCutShortIsNotTakenForWholeOnItsSize) {
  volume.server.writes_as_it_arrives = true;
  {
    TestVolume::File file(volume, "/big", O_WRONLY | O_CREAT);
    write_up_to(file, 3000);
    ASSERT_TRUE(eventually([this] { return volume.server.tree()["/big"].size() == 3000; }));
    files_db->save();
    volume.freeze();
  }
  const size_t reported = volume.host.lines("MORROWLANE_BACKGROUND").size();
  volume.run("crash; drain");
  EXPECT_GT(volume.host.lines("MORROWLANE_BACKGROUND").size(), reported);
  EXPECT_TRUE(volume.server.tree() == (Tree{{"/old", "old"}}));
  EXPECT_TRUE(volume.tree() == (Tree{{"/old", "old"}}));
}

TEST_F(Stream, ADeletedOneTakesTheRestOfItsBytesWithoutAWord) { delete_while_streaming("rm /big"); }

TEST_F(Stream, ARenamedAndDeletedOneLeavesBothNamesFree) {
  delete_while_streaming("mv /big /large; rm /large");
}

TEST_F(Stream, ALostOneThatWasRenamedIsReportedOnceAndItsNameWrittenAgain) {
  const auto failing = std::make_shared<std::atomic<bool>>(true);
  volume.server.before = [failing](const std::string& request, const auto&) {
    return *failing && request == "upload" ? Answer(NETWORK_ERROR) : std::nullopt;
  };
  {
    TestVolume::File file(volume, "/big", O_WRONLY | O_CREAT);
    write_up_to(file, 3000);
    volume.run("mv /big /large");
    files_db->cancel_active_request(files_db->get("/large")->cache_file);
    ASSERT_TRUE(eventually([&] { return !volume.host.lines("MORROWLANE_BACKGROUND").empty(); }));
    EXPECT_EQ(file.close(), -EIO);
  }
  *failing = false;
  volume.run("write /large again; drain");
  EXPECT_EQ(volume.server.tree(), (Tree{{"/large", "again"}, {"/old", "old"}}));
  EXPECT_THAT(volume.host.lines("MORROWLANE_BACKGROUND"),
              ElementsAre("MORROWLANE_BACKGROUND_MESSAGE:Could not upload /large; it must be "
                          "written again"));
}

TEST(Database, OneWrittenBeforeServerFiguresWereKeptOpensWithItsRowsAndQueue) {
  const TestClock clock;
  TestHost host;
  const TempFolder folder;
  MemoryConnection server(BY_PATH);
  server.add({{"/a", "old a"}, {"/b", "old b"}});
  {
    Database old(folder / "mofs_files.db");
    old.run(
        "CREATE TABLE FILES (path TEXT PRIMARY KEY, id TEXT, mtime INT, size INT,"
        " isdir INT, sync_state INT, permissions INT, operation TEXT, dirty INT, last_poll INT,"
        " cache_file TEXT, cached_size INT, awaits INT, offered INT) WITHOUT ROWID");
    old.run(
        "CREATE TABLE CHANGES (number INTEGER PRIMARY KEY, operation TEXT, state INT,"
        " path TEXT, id TEXT, parent_id TEXT, isdir INT, mtime INT, attempted INT, target TEXT,"
        " target_parent_id TEXT, replaces INT, replaced_id TEXT, aside TEXT, moved INT)");
    old.run("CREATE TABLE SETTINGS (key TEXT PRIMARY KEY, value INT)");
    old.run("INSERT INTO FILES VALUES ('', '', 1000, 1, 1, 0, 493, '', 0, 1000, '', 0, 0, 0)");
    std::vector<RepoObject> listed;
    ASSERT_TRUE(server.listdir("", server.root_object_id(), listed).success());
    old.run("INSERT INTO FILES VALUES ('/a', '', ?, 5, 0, 0, 493, '', 0, 0, 'AAAAAAAAAA', 5, 0, 0)",
            std::ranges::find(listed, "a", &RepoObject::name)->mtime);
    old.run(
        "INSERT INTO FILES VALUES ('/b', '', 1002, -1, 0, 0, 493, 'unlink', 9, 0, '', 0, 1, 0)");
    old.run(
        "INSERT INTO FILES VALUES ('/n', '__mltemp__0123456789', 1003, 3, 0, 0, 493, 'write', 9,"
        " 0, '0123456789', 3, 0, 0)");
    old.run(
        "INSERT INTO CHANGES VALUES (1, 'unlink', 0, '/b', '', '', 0, 0, 0, '', '', 0, '', '', 0)");
  }
  write_file(folder / "0123456789", "new");
  write_file(folder / "AAAAAAAAAA", "old a");

  FilesDB files(folder.path(), folder / "", "", &server);
  files_db = &files;
  const int64_t mtime = files.get("/a")->mtime;
  EXPECT_FALSE(files.exists("/b"));
  EXPECT_EQ(files.get("/n")->operation, OP_WRITE);
  for (int round = 0; round < 10 && !files.is_up_to_date(); ++round) {
    while (files.work()) continue;
  }
  EXPECT_EQ(server.tree(), (Tree{{"/a", "old a"}, {"/n", "new"}}));
  // What the old rows said of the server still tells an unchanged file from a changed one.
  EXPECT_TRUE(files.refresh("").success());
  EXPECT_EQ(files.get("/a")->mtime, mtime);
  EXPECT_EQ(files.get("/a")->cached_size, 5);
  files_db = nullptr;
}

// Changes that went into a file that no longer has a name would be lost at the next start.
TEST(Database, TheDaemonEndsWhenItsFileIsRemovedOrReplaced) {
  for (const bool replaced : {false, true}) {
    const auto change_after = [replaced] {
      TestVolume volume;
      volume.run("write /a kept");
      const std::string database = volume.account_folder() + "/mofs_files.db";
      if (replaced) {
        std::filesystem::copy_file(database, database + ".copy");
        std::filesystem::rename(database + ".copy", database);
      } else {
        std::filesystem::remove(database);
      }
      volume.run("write /b lost");
    };
    EXPECT_EXIT(change_after(), testing::ExitedWithCode(0),
                "The database .*mofs_files.db was removed or replaced")
        << replaced;
  }
}

TEST(Database, OneAccountServesOneDaemon) {
  const auto open_twice = [] {
    MemoryConnection server(BY_PATH);
    auto folder = std::make_unique<TempFolder>();
    set_exit_hook([&] { folder.reset(); });
    const FilesDB first(folder->path(), *folder / "", "", &server);
    const FilesDB second(folder->path(), *folder / "", "", &server);
  };
  EXPECT_EXIT(open_twice(), testing::ExitedWithCode(0), "Can't open database: database is locked");
}

}  // namespace
