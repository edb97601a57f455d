#include "backends/revisions_view.h"

#include <gmock/gmock.h>

#include "backends/entries.h"
#include "core/process.h"

TEST(RevisionsView, OnlyTheExactNameOpensItAndOnlyForTheLegacyHost) {
  const RevisionsListing off("/.morrowlane/a", "!!!7");
  EXPECT_FALSE(off.inside() || off.file_id() || off.shows_top_folder());
  EXPECT_EQ(off.path(), "/.morrowlane/a");

  mofs_v5 = false;
  const struct {
    const char *top, *path, *plain;
    bool inside;
  } cases[] = {
      {REVISIONS_PATH, "/.morrowlane", "", true},
      {REVISIONS_PATH, "/.morrowlane/a/b", "/a/b", true},
      {REVISIONS_PATH, "/.morrowlane-old/a", "/.morrowlane-old/a", false},
      {REVISIONS_PATH, "/a/.morrowlane", "/a/.morrowlane", false},
      {"/b/.versions", "/b/.versions/f", "/b/f", true},
      {"/b/.versions", "/b/.versionsOld", "/b/.versionsOld", false},
  };
  for (const auto& [top, path, plain, inside] : cases) {
    const RevisionsListing view(path, "", top);
    EXPECT_EQ(view.inside(), inside) << path;
    EXPECT_EQ(view.shows_top_folder(), !inside) << path;
    EXPECT_EQ(view.path(), plain);
  }
}

TEST(RevisionsView, NamesCarryTheTimeAndNoColon) {
  const std::pair<const char*, const char*> names[] = {
      {"README", "README - 12-34Z"},
      {"archive.tar.gz", "archive.tar - 12-34Z.gz"},
      {".profile", " - 12-34Z.profile"},
      {"a:b.txt", "a-b - 12-34Z.txt"},
  };
  for (const auto& [name, dated] : names) EXPECT_EQ(dated_before_extension(name, "12:34Z"), dated);
  EXPECT_EQ(dated_version("/d/a:b.txt", "12:34Z", "id", 0).name, "a-b.txt12-34Z");
}

TEST(Quota, UsageAboveItDoesNotWrapRound) {
  EXPECT_EQ(usage_of_quota(900, 250), Usage(650, 900));
  EXPECT_EQ(usage_of_quota(900, 901), Usage(0, 900));
  EXPECT_EQ(lenient_usage_of_quota(900, 250), Usage(650, 900));
  EXPECT_EQ(lenient_usage_of_quota(900, 901), Usage(900, 900));
}
