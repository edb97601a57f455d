#include "backends/object_stores/b2_connection.h"
#include "support/connection_contract.h"
#include "support/object_stores/b2_stand_in.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

INSTANTIATE_TEST_SUITE_P(B2, ConnectionContract, contract_row<B2StandIn>());

class B2 : public testing::Test {
 protected:
  TestClock clock;
  B2StandIn service;
  BackendDriver backend{service};
  std::vector<RepoObject> entries;
};

TEST_F(B2, NamesTheAccountThatTheSignInGaveAndNotTheKeyItSignedInWith) {
  BackendDriver at_top(service.options(), service.answers());
  ASSERT_EQ(at_top.list("", entries).error_code(), SUCCESS);
  EXPECT_THAT(entries, ElementsAre(testing::Field(&RepoObject::name, "bucket")));
  const auto listings = service.requests("b2_list_buckets");
  ASSERT_FALSE(listings.empty());
  EXPECT_EQ(listings.back().get_param_value("accountId"), "the-account");
  EXPECT_NE(service.options().at("username"), "the-account");
}

TEST_F(B2, AFileListsWithTheTimeItWasUploadedWith) {
  ASSERT_TRUE(backend.upload("/f", cache_file_with("text", 1'234'567'890)).success());
  ASSERT_TRUE(backend.list("", entries).success());
  EXPECT_EQ(backend.entry("/f").mtime, 1'234'567'890);
}

TEST_F(B2, AFolderShowsItsMarkerAndGoesWithEveryVersionOfIt) {
  ASSERT_TRUE(backend.mkdir("/d").success());
  ASSERT_TRUE(backend.mkdir("/d").success());
  ASSERT_TRUE(backend.list("/d", entries).success());
  EXPECT_THAT(entries, ElementsAre(testing::Field(&RepoObject::name, ".bzEmpty")));
  EXPECT_TRUE(backend.unlink("/d").success());
  EXPECT_THAT(service.tree(), IsEmpty());
}

TEST_F(B2, NothingIsMadeOrDeletedBesideTheBuckets) {
  Connection& connection = backend.connection();
  EXPECT_FALSE(connection.mkdir("bucket", "/", 0).success());
  EXPECT_FALSE(connection.upload("/bucket", "", "", cache_file_with("x"), nullptr).success());
  EXPECT_FALSE(connection.unlink("/bucket", "", true).success());
  EXPECT_THAT(service.requests("upload"), IsEmpty());
}

TEST_F(B2, AListingThatCannotBeReadToItsEndFails) {
  for (const char* page : {
           "<html>",
           "{}",
           R"({"files": [{"fileId": "1", "contentLength": 1}]})",
           R"({"files": [{"fileId": "1", "fileName": "f", "contentLength": "many"}]})",
           R"({"files": [], "nextFileName": "the same again"})",
       }) {
    B2StandIn odd_service;
    BackendDriver odd(odd_service);
    for (int i = 0; i < 2; ++i) odd_service.reply_once("b2_list_file_names", 200, page);
    EXPECT_EQ(odd.list("", entries).error_code(), GENERIC_ERROR) << page;
  }
}

TEST_F(B2, AFailedStepKeepsItsStatus) {
  service.reply_once("b2_get_upload_url", 429);
  EXPECT_EQ(backend.upload("/f", "x").error_code(), RATE_LIMITED);
  service.reply_once("b2_get_upload_url", 200, R"({"uploadUrl": 7})");
  EXPECT_EQ(backend.upload("/f", "x").error_code(), GENERIC_ERROR);
  service.reply_once("POST /upload", 500);
  EXPECT_EQ(backend.mkdir("/d").error_code(), SERVER_ERROR);
  EXPECT_THAT(service.tree(), IsEmpty());
}

TEST_F(B2, WorksOnAfterItsTokenHasExpired) {
  service.expire_token();
  backend.create({{"/f", "text"}});
  service.expire_token();
  EXPECT_EQ(backend.tree(), (Tree{{"/f", "text"}}));
}

TEST_F(B2, AnAccountStartedInAnOutageSignsInWithItsFirstOperation) {
  service.go_down();
  B2Connection late;
  late.options = service.options_rooted_at("/top");
  backend.host().answer(service.answers().front());
  late.finish_setup();
  EXPECT_EQ(late.mkdir("d", "/", 0).error_code(), NETWORK_ERROR);
  service.come_back();
  EXPECT_EQ(late.mkdir("d", "/", 0).error_code(), SUCCESS);
  EXPECT_EQ(service.tree(), (Tree{{"/top/", ""}, {"/top/d/", ""}}));
}

TEST_F(B2, ARenameCopiesOnTheServerAndThenDeletesTheSource) {
  backend.create({{"/d/", ""}, {"/d/f", "text"}});
  const ConnectionResult moved = backend.rename("/d/f", "/g");
  ASSERT_EQ(moved.error_code(), SUCCESS);
  EXPECT_EQ(service.tree(), (Tree{{"/d/", ""}, {"/g", "text"}}));
  ASSERT_TRUE(backend.list("", entries).success());
  EXPECT_EQ(backend.entry("/g").id, moved.ro().id);
  EXPECT_EQ(backend.read("/g"), "text");
  EXPECT_EQ(backend.rename("/d/f", "/h").error_code(), NOT_FOUND);
  EXPECT_EQ(backend.rename("/d", "/e").error_code(), GENERIC_ERROR);
  EXPECT_EQ(service.tree(), (Tree{{"/d/", ""}, {"/g", "text"}}));
}

TEST_F(B2, ALargeFileGoesUpInPartsThatAreNotRepeated) {
  dynamic_cast<B2Connection&>(backend.connection()).part_size = 1000;
  const std::string content = random_bytes(2500);
  service.reply_once("PUT /s3", 500, "", 1);
  EXPECT_EQ(backend.upload("/a b", content).error_code(), SERVER_ERROR);
  EXPECT_EQ(service.requests("PUT /s3").size(), 2u);
  EXPECT_THAT(service.tree(), IsEmpty());
  // Aborted, so that the service bills no parts; a failed first part is aborted too.
  EXPECT_EQ(service.requests("DELETE /s3").size(), 1u);
  service.reply_once("PUT /s3", 500);
  EXPECT_EQ(backend.upload("/a b", content).error_code(), SERVER_ERROR);
  EXPECT_EQ(service.requests("DELETE /s3").size(), 2u);
  EXPECT_THAT(service.tree(), IsEmpty());

  ASSERT_TRUE(backend.upload("/a b", content).success());
  EXPECT_EQ(service.requests("PUT /s3").size(), 6u);
  EXPECT_EQ(backend.read("/a b"), content);
}

}  // namespace
