// What the volume asks the server on its own: listings and the usage figures.
#include <gmock/gmock.h>

#include <future>

#include "support/eventually.h"
#include "support/test_volume.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

struct Refresher : testing::Test {
  TestVolume volume{BY_PATH, {{"/d/", ""}, {"/d/f", ""}, {"/e/", ""}}};
  MemoryConnection& server = volume.server;
};

TEST_F(Refresher, AKnownFolderIsListedAgainInTheBackgroundAndOnlyTheLatest) {
  volume.tree();
  server.add({{"/d/new", ""}, {"/e/new", ""}});
  volume.tree();
  EXPECT_EQ(server.count("listdir"), 3);

  volume.clock.advance(5s);
  EXPECT_THAT(volume.names("/e"), IsEmpty());
  EXPECT_THAT(volume.names("/d"), ElementsAre("f"));
  volume.clock.advance(2s);
  EXPECT_TRUE(eventually([] { return files_db->exists("/d/new"); }));
  EXPECT_FALSE(files_db->exists("/e/new"));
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
