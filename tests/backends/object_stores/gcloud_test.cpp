#include "core/log.h"
#include "http/http_request.h"
#include "support/connection_contract.h"
#include "support/multipart_body.h"
#include "support/object_stores/gcloud_stand_in.h"

INSTANTIATE_TEST_SUITE_P(GCloud, ConnectionContract, contract_row<GCloudStandIn>());

namespace {

class GCloud : public testing::Test {
 protected:
  TestClock clock;
  GCloudStandIn service;
  BackendDriver backend{service.options(), service.answers()};
};

}  // namespace

TEST_F(GCloud, ListsEveryBucketWithTheTimeOfItsMaking) {
  for (const char* bucket : {"/c", "/d", "/e"}) service.items()->make_folders(bucket);
  EXPECT_THAT(backend.names(""), testing::ElementsAre("bucket/", "c/", "d/", "e/"));
  EXPECT_EQ(backend.entry("/e").mtime, ItemTree::DEFAULT_MTIME);
}

TEST_F(GCloud, UploadGivesTheMediaItsTypeAndDeclaresItOnlyWhenItKnowsOne) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/bucket/dir/a.png", R"({"contentType":"image/png","name":"dir/a.png"})", "image/png"},
      {"/bucket/x.PNG", R"({"name":"x.PNG"})", "application/octet-stream"},
  };
  for (const auto& [path, metadata, type] : cases) {
    EXPECT_EQ(backend.upload(path, "abc").ro().size, 3);
    const httplib::Request request = service.requests().back();
    EXPECT_EQ(request.target, "/upload/storage/v1/b/bucket/o?uploadType=multipart");
    EXPECT_EQ(request.get_header_value("Content-Length"), concat(request.body.size()));
    EXPECT_EQ(body_with_boundary(request),
              concat("--B\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n", metadata,
                     "\r\n--B\r\nContent-Type: ", type, "\r\n\r\nabc\r\n--B--"));
  }
  service.reply_once("POST /upload", 200, "<html>");
  EXPECT_EQ(backend.upload("/bucket/f", "abc").error_code(), GENERIC_ERROR);
}

TEST_F(GCloud, WhatTheServiceCannotDoIsRefusedWithoutARequest) {
  const size_t before = service.requests().size();
  std::string bytes;
  EXPECT_FALSE(backend.connection().can_rename_remotely());
  EXPECT_FALSE(backend.rename("/bucket/a", "/bucket/b").success());
  EXPECT_FALSE(backend.mkdir("/new").success());
  EXPECT_FALSE(backend.upload("/loose", "abc").success());
  EXPECT_FALSE(backend.download("/loose", 0, 3, bytes).success());
  EXPECT_FALSE(backend.unlink("/bucket").success());
  EXPECT_EQ(service.requests().size(), before);
}

TEST_F(GCloud, ListingFailsWhenALaterPageDoes) {
  const std::tuple<int, const char*, ConnectionResultErrorCode> second_pages[] = {
      {429, "{}", RATE_LIMITED},
      {200, "<html>", GENERIC_ERROR},
      {200, R"({"nextPageToken":"next"})", GENERIC_ERROR},
      {200, R"({"nextPageToken":[]})", GENERIC_ERROR},
      {200, R"({"items":7})", GENERIC_ERROR},
      {200, R"({"items":[{"name":"no kind"}]})", GENERIC_ERROR},
      {200, R"({"items":[{"name":"a","kind":"storage#object","size":"much"}]})", GENERIC_ERROR},
  };
  for (const auto& [status, body, code] : second_pages) {
    service.reply_once("GET /storage", 200, R"({"prefixes":["d/"],"nextPageToken":"next"})");
    service.reply_once("GET /storage", status, body);
    std::vector<RepoObject> entries;
    EXPECT_EQ(backend.list("/bucket", entries).error_code(), code) << body;
  }
}
