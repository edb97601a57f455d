// Against a real server. What it would never answer is in s3_replies_test.cpp.
#include <set>
#include <thread>

#include "backends/object_stores/s3_connection.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "store/cache_fd.h"
#include "support/connection_contract.h"
#include "support/eventually.h"
#include "support/object_stores/s3_account.h"

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

namespace {

INSTANTIATE_TEST_SUITE_P(S3, ConnectionContract, contract_row<S3Account>(S3Account::VERSION_2));
INSTANTIATE_TEST_SUITE_P(Amazon, ConnectionContract, contract_row<S3Account>(S3Account::VERSION_4));

constexpr size_t PART_SIZE = 100'000;
constexpr char PROMPT[] = "MORROWLANE_AUTH_PASSWORD:";

class S3 : public testing::TestWithParam<S3Account::Signature> {
 protected:
  S3() { dynamic_cast<S3Connection&>(backend.connection()).part_size = PART_SIZE; }

  S3Account account{GetParam()};
  BackendDriver backend{account};
};

INSTANTIATE_TEST_SUITE_P(Signature, S3,
                         testing::Values(S3Account::VERSION_2, S3Account::VERSION_4));

// The signature covers the host as it is sent, and libcurl sends it in the letters given.
TEST(Amazon, AnAddressInCapitalsIsSignedAsItIsSent) {
  S3Account account(S3Account::VERSION_4);
  Options options = account.options();
  options["apiUrl"] = ReplaceString(options["apiUrl"], "127.0.0.1", "LocalHost");
  BackendDriver backend(options, account.answers(), account.folder());
  const Tree tree = {{"/f", "x"}};
  backend.create(tree);
  EXPECT_EQ(account.tree(), tree);
}

TEST_P(S3, ALargeFileGoesUpInParts) {
  for (const size_t size : {PART_SIZE, 2 * PART_SIZE + 1}) {
    const Tree tree = {{"/a b+c.jpg", random_bytes(size, size)}};
    backend.create(tree);
    EXPECT_EQ(differences(tree, backend.tree()), "") << size;
  }
  // This is where the server keeps them.
  EXPECT_GE(account.server.objects(account.bucket + "+segments").size(), 3u);
}

TEST_P(S3, AWriterThatPausesAtTheEndOfAPartIsWaitedFor) {
  for (const size_t rest : {size_t{0}, PART_SIZE + 5}) {
    const std::string content = random_bytes(PART_SIZE + rest);
    const auto file = cache_file_with(content.substr(0, PART_SIZE));
    file->begin_streaming();
    const std::jthread writer([&] {
      EXPECT_TRUE(eventually([&] { return file->upload_position() == PART_SIZE; }));
      file->streambuffer_putn(content.data() + PART_SIZE, rest);
      file->set_donewriting(true);
    });
    ASSERT_TRUE(backend.upload("/f", file).success()) << rest;
    EXPECT_EQ(differences({{"/f", content}}, account.tree()), "") << rest;
  }
}

TEST_P(S3, AMultipartUploadThatIsGivenUpLeavesNoParts) {
  const std::string content = random_bytes(2 * PART_SIZE);
  const auto file = cache_file_with(content.substr(0, PART_SIZE));
  file->begin_streaming();
  CancelFlag cancel = false;
  const std::jthread writer([&] {
    EXPECT_TRUE(eventually([&] { return file->upload_position() == PART_SIZE; }));
    cancel = true;
  });
  EXPECT_EQ(backend.upload("/f", file, &cancel).error_code(), CANCELLED);
  EXPECT_EQ(account.server.objects(account.bucket + "+segments").size(), 0u);
  EXPECT_THAT(account.tree(), IsEmpty());
}

// An outage cuts the upload before its abort can reach the service, which would keep its parts for
// ever: the next multipart upload aborts it first.
TEST_P(S3, AMultipartUploadThatAnOutageCutIsAbortedOnceTheServiceAnswers) {
  const std::string content = random_bytes(2 * PART_SIZE);
  const auto segments = [&] {
    std::set<std::string> names;
    for (const auto& [name, bytes] : account.server.objects(account.bucket + "+segments")) {
      names.insert(name);
    }
    return names;
  };
  const auto cut = cache_file_with(content.substr(0, PART_SIZE));
  cut->begin_streaming();
  std::jthread writer([&] {
    EXPECT_TRUE(eventually([&] { return cut->upload_position() == PART_SIZE; }));
    account.server.stop();
    cut->streambuffer_putn(content.data() + PART_SIZE, PART_SIZE);
    cut->set_donewriting(true);
  });
  EXPECT_EQ(backend.upload("/f", cut).error_code(), NETWORK_ERROR);
  writer.join();
  account.server.start();
  const std::set<std::string> left = segments();
  ASSERT_THAT(left, Not(IsEmpty()));

  EXPECT_TRUE(backend.upload("/f", cache_file_with(content)).success());
  EXPECT_TRUE(account.tree() == (Tree{{"/f", content}}));
  for (const std::string& name : segments()) EXPECT_FALSE(left.contains(name)) << name;
}

TEST_P(S3, NothingIsStoredOrMovedBesideTheBuckets) {
  backend.create({{"/d/", ""}, {"/f", "kept"}});
  Connection& connection = backend.connection();
  const std::string top = account.folder();
  EXPECT_FALSE(connection.upload("/stray", "", "", cache_file_with(""), nullptr).success());
  EXPECT_FALSE(connection.rename(top + "/f", "", top, "/stray", "/", false).success());
  EXPECT_FALSE(connection.rename(top + "/d", "", top, "/stray", "/", true).success());
  EXPECT_EQ(connection.rename(top + "/f", "", top, "/stray/f", "/stray", false).error_code(),
            GENERIC_ERROR);
  EXPECT_EQ(account.tree(), (Tree{{"/d/", ""}, {"/f", "kept"}}));
}

TEST_P(S3, RefusedKeysAreAskedForAgainAndAnEmptyAnswerKeepsThem) {
  Options options = account.options_rooted_at("");
  options["username"] = "somebody else";
  BackendDriver late(options, {"wrong", concat(SwiftServer::USER, "|", SwiftServer::KEY), ""});
  EXPECT_TRUE(late.mkdir("/d").unauthorized());
  EXPECT_TRUE(late.mkdir("/d").success());

  EXPECT_FALSE(late.upload("/" + std::string(2000, 'n'), "too long a name").success());
  EXPECT_EQ(late.host().lines(PROMPT).size(), 3u);
  EXPECT_THAT(late.names(""), ElementsAre("d/"));
}

TEST_P(S3, TheViewOfVersionsHoldsEveryVersionOfItsOwnKey) {
  mofs_v5 = false;
  S3Account versioned(GetParam(), {{"X-Versions-Enabled", "true"}});
  const std::string folder = versioned.folder() + "/top/d";
  std::multiset<std::string> stored;
  for (int i = 0; i < SwiftServer::PAGE_SIZE + 2; ++i) {
    versioned.server.put(folder + "/a - b.txt", *stored.insert(concat("version ", i)));
  }
  versioned.server.put(folder + "/a - b.txt.bak", "another file");
  versioned.server.put(versioned.folder() + "/.versionsOld/f", "no view");

  const auto expect_versions_in = [&](BackendDriver& driver, const std::string& view) {
    EXPECT_THAT(driver.names(view), ElementsAre("a - b.txt.bak/", "a - b.txt/"));
    std::multiset<std::string> read;
    for (const auto& [path, content] : driver.tree(view + "/a - b.txt")) {
      EXPECT_EQ(path, view + "/a - b.txt/a - b.txt - " + driver.entry(path).id);
      EXPECT_TRUE(driver.connection().in_revisions_view(driver.volume_path(path)));
      read.insert(content);
    }
    EXPECT_EQ(read, stored);
  };

  BackendDriver whole(versioned);
  EXPECT_THAT(whole.names(""), ElementsAre(".versions/", ".versionsOld/", "top/"));
  EXPECT_EQ(whole.tree("/.versionsOld"), (Tree{{"/.versionsOld/f", "no view"}}));
  EXPECT_THAT(whole.names("/.versions"), ElementsAre(".versionsOld/", "top/"));
  expect_versions_in(whole, "/.versions/top/d");

  BackendDriver rooted(versioned.options_rooted_at("/top/"), versioned.answers());
  EXPECT_THAT(rooted.names(""), ElementsAre(".versions/", "d/"));
  EXPECT_THAT(rooted.names("/d"), ElementsAre("a - b.txt", "a - b.txt.bak"));
  expect_versions_in(rooted, "/.versions/d");

  mofs_v5 = true;
  EXPECT_THAT(rooted.names(""), ElementsAre("d/"));
  EXPECT_THAT(rooted.names("/.versions"), IsEmpty());
}

}  // namespace
