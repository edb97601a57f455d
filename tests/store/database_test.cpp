#include "store/database.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/eventually.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

constexpr int ROWS = 15'000;
constexpr size_t ROW_SIZE = 400;
constexpr uintmax_t COMMIT_SIZE = ROWS * ROW_SIZE;

// The log of commits is copied into the file while nobody waits for it, and starts over then, so
// that it does not fill the disk.
TEST(Database, TheLogOfLargeCommitsIsCopiedIntoTheFileAndStaysSmall) {
  const TempFolder folder;
  const std::string path = folder / "files.db";
  Database database(path);
  database.run("CREATE TABLE T (value TEXT)");
  const std::string value = random_bytes(ROW_SIZE);
  for (int round = 1; round <= 4; ++round) {
    database.transaction([&] {
      for (int row = 0; row < ROWS; ++row) database.run("INSERT INTO T VALUES (?)", value);
    });
    ASSERT_TRUE(eventually([&] { return fs::file_size(path) >= round * COMMIT_SIZE; })) << round;
  }
  EXPECT_LT(fs::file_size(path + "-wal"), 2 * COMMIT_SIZE);
}

}  // namespace
