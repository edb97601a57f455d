// What the volume asks the server on its own: listings and the usage figures.
#include <gmock/gmock.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "support/eventually.h"
#include "support/test_volume.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

struct Refresher : testing::Test {
  TestVolume volume{BY_PATH, {{"/d/", ""}, {"/d/f", ""}, {"/e/", ""}}};
  MemoryConnection& server = volume.server;
};

TEST_F(Refresher, AKnownFolderIsAnsweredAtOnceAndListedAgainInTheBackground) {
  volume.tree();
  server.add({{"/d/new", ""}, {"/e/new", ""}});
  volume.tree();
  EXPECT_EQ(server.count("listdir"), 3);

  volume.clock.advance(5s);
  EXPECT_THAT(volume.names("/e"), IsEmpty());
  EXPECT_THAT(volume.names("/d"), ElementsAre("f"));
  volume.clock.advance(2s);
  EXPECT_TRUE(eventually([] { return files_db->exists("/d/new") && files_db->exists("/e/new"); }));
  EXPECT_EQ(server.count("listdir"), 5);
}

TEST_F(Refresher, TheRootIsListedAgainForAMissOnceItsThrottleIsOver) {
  volume.names("");
  server.add({{"/new", ""}});
  volume.clock.advance(14s);
  EXPECT_EQ(volume.look_up("/new"), -ENOENT);
  volume.clock.advance(1s);
  EXPECT_EQ(volume.look_up("/new"), 0);
}

TEST_F(Refresher, AFailedFirstListingDoesNotCount) {
  volume.names("");
  int attempts = 0;
  server.before = [&](const auto&, const auto&) {
    if (++attempts == 2) throw std::runtime_error("on purpose");
    return attempts <= 4 ? std::optional(SERVER_ERROR) : std::nullopt;
  };
  EXPECT_THAT(volume.names("/d"), IsEmpty());
  EXPECT_EQ(attempts, 4);
  EXPECT_THAT(volume.names("/d"), ElementsAre("f"));
}

TEST_F(Refresher, APullWaitsForAFirstListingThatIsUnderWay) {
  volume.names("");
  std::future<std::vector<std::string>> second;
  server.before = [&](const auto&, const auto&) {
    second = std::async(std::launch::async, [&] { return volume.names("/d"); });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    return std::nullopt;
  };
  volume.names("/d");
  EXPECT_THAT(second.get(), ElementsAre("f"));
  EXPECT_EQ(server.count("listdir"), 2);
}

std::string folder(int number) { return "/d" + std::to_string(number); }

// Thirty folders, each listed once, which another client then changes.
Tree thirty_folders() {
  Tree entries;
  for (int number = 0; number < 30; ++number) {
    entries[folder(number) + "/"] = "";
    entries[folder(number) + "/kept"] = "old";
    entries[folder(number) + "/gone"] = "";
  }
  return entries;
}

void change_thirty_folders(MemoryConnection& server) {
  for (int number = 0; number < 30; ++number) {
    server.add({{folder(number) + "/kept", "replaced"}, {folder(number) + "/new", ""}});
    server.remove(folder(number) + "/gone");
  }
}

struct ManyFolders : testing::Test {
  TestVolume volume{BY_PATH, thirty_folders()};
};

// The other client works while the daemon runs, or while it is down.
struct ReadingManyFolders : ManyFolders, testing::WithParamInterface<bool> {};

TEST_P(ReadingManyFolders, EachShowsTheChangesWithinTenSecondsOfItsReadAndIsListedOnceInFive) {
  std::mutex mutex;
  std::map<std::string, std::vector<Milliseconds>> listings;
  volume.server.before = [&](const std::string& request, const std::string& path) {
    std::lock_guard lock(mutex);
    if (request == "listdir") listings[path].push_back(volume.clock.elapsed());
    return std::nullopt;
  };
  volume.tree();
  if (GetParam()) {
    volume.freeze();
    change_thirty_folders(volume.server);
    volume.clock.advance(10s);
    volume.restart();
  } else {
    change_thirty_folders(volume.server);
  }

  const auto shows_changes = [&](const std::string& path) {
    std::vector<std::string> names = volume.names(path);
    std::ranges::sort(names);
    struct stat st {};
    return names == std::vector<std::string>{"kept", "new"} &&
           volume.look_up(path + "/kept", &st) == 0 && st.st_size == 8;
  };
  // Every folder in turn, four rounds a second. The test's time moves no faster than the
  // listings that are due.
  const Milliseconds first_read = volume.clock.elapsed();
  std::map<std::string, Milliseconds> shown;
  while (volume.clock.elapsed() < first_read + 20s) {
    for (int number = 0; number < 30; ++number) {
      if (shows_changes(folder(number))) shown.try_emplace(folder(number), volume.clock.elapsed());
    }
    volume.clock.advance(250ms);
    ASSERT_TRUE(eventually([&] { return !volume.repo().is_listing(); }));
  }

  std::lock_guard lock(mutex);
  for (int number = 0; number < 30; ++number) {
    const std::string path = folder(number);
    ASSERT_TRUE(shown.contains(path)) << path;
    EXPECT_LE(shown[path] - first_read, 10s) << path;
    const std::vector<Milliseconds>& times = listings[path];
    for (size_t later = 1; later < times.size(); ++later) {
      EXPECT_GE(times[later] - times[later - 1], 5s) << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AnotherClient, ReadingManyFolders, testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "WhileDown" : "WhileRunning";
                         });

TEST_F(ManyFolders, AtMostFourAreListedAgainAtOnce) {
  volume.tree();
  volume.clock.advance(5s);

  // Each listing holds until the test lets one more end.
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int ended = 0;
  int may_end = 0;
  volume.server.before = [&](const std::string& request, const std::string&) {
    if (request != "listdir") return std::nullopt;
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return may_end > ended; });
    --running;
    ++ended;
    changed.notify_all();
    return std::nullopt;
  };
  // Whatever the checks find, no listing is left waiting for a test that has ended.
  const auto release_all = [&](void*) {
    std::unique_lock lock(mutex);
    may_end = 1 << 20;
    changed.notify_all();
    changed.wait(lock, [&] { return running == 0; });
    volume.server.before = nullptr;
  };
  const std::unique_ptr<void, decltype(release_all)> releasing(&mutex, release_all);

  for (int number = 0; number < 30; ++number) volume.names(folder(number));
  volume.clock.advance(2s);
  // Once one ends, the next of those still waiting takes its place. A worker that the clock's last
  // step overtook begins its pause from there, so the test's time goes on while it waits, or that
  // pause would never end.
  for (int released = 0; released < 30; ++released) {
    std::unique_lock lock(mutex);
    const auto takes_its_place = [&] {
      return ended == released && running >= std::min(4, 30 - released);
    };
    for (const auto give_up = std::chrono::steady_clock::now() + 60s;
         !changed.wait_for(lock, 10ms, takes_its_place) &&
         std::chrono::steady_clock::now() < give_up;) {
      volume.clock.advance(10ms);
    }
    ASSERT_TRUE(takes_its_place()) << "with " << released << " ended and " << running << " running";
    ++may_end;
    changed.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return volume.server.count("listdir") == 31 + 30; }));
  EXPECT_EQ(most, 4);
}

TEST_F(Refresher, OnlyTheFirstUsageFiguresAreWaitedFor) {
  const auto free_blocks = [&] {
    struct statvfs figures {};
    volume->statfs_("/", &figures);
    EXPECT_EQ(figures.f_blocks, 33'554'432u);  // the server's total is too large to show
    return figures.f_bavail;
  };
  EXPECT_EQ(free_blocks(), 1u);
  EXPECT_EQ(free_blocks(), 1u);
  volume.clock.advance(181s);
  EXPECT_EQ(free_blocks(), 1u);
  ASSERT_TRUE(eventually([] { return files_db->usage().first > 65'536; }));
  volume.clock.advance(181s);
  EXPECT_EQ(free_blocks(), 2u);
}

}  // namespace
