#include "core/log.h"
#include "core/process.h"
#include "http/http_request.h"
#include "store/cache_fd.h"
#include "support/cloud_drives/box_stand_in.h"
#include "support/connection_contract.h"
#include "support/multipart_body.h"

using namespace testing;

INSTANTIATE_TEST_SUITE_P(Box, ConnectionContract, contract_row<BoxStandIn>());

namespace {

class Box : public Test {
 protected:
  ConnectionResultErrorCode list_root() {
    entries.clear();
    return backend.list("", entries).error_code();
  }

  TestClock clock;
  BoxStandIn box;
  BackendDriver backend{box};
  std::vector<RepoObject> entries;
};

TEST_F(Box, ReadsRecords) {
  box.reply_once("/items", 200, R"({"total_count":3,"entries":[
    {"type":"file","id":"1","name":"a","size":5,"permissions":{"can_upload":false},
     "modified_at":"2020-01-01T00:00:00Z","content_modified_at":"2016-03-01T02:20:30-08:00"},
    {"type":"folder","id":"2","name":"b","size":null,"permissions":{"can_upload":false},
     "modified_at":"2016-03-01T10:20:31Z","content_modified_at":null},
    {"type":"web_link","id":"3","name":"c","size":"9","modified_at":"2016-03-01T10:20:32Z"}]})");
  ASSERT_EQ(list_root(), SUCCESS);
  std::vector<std::string> read;
  for (const RepoObject& e : entries) {
    read.push_back(concat(e.name, ",", e.id, ",", e.isdir, ",", e.size, ",", e.mtime, ",", std::oct,
                          e.permissions));
  }
  EXPECT_THAT(read, ElementsAre("a,1,0,5,1456827630,444", "b,2,1,0,1456827631,555",
                                "c,3,0,0,1456827632,755"));
  EXPECT_THAT(
      box.requests("GET /2.0/folders/0/items").at(0).params,
      ElementsAre(Pair("fields", "size,modified_at,name,permissions,id,type,content_modified_at"),
                  Pair("limit", "1000"), Pair("usemarker", "true")));
}

TEST_F(Box, ListsByMarkerPastTheLargestOffset) {
  constexpr int COUNT = 11'001;
  box.page_size = 1000;
  for (int i = 0; i < COUNT; ++i) box.items()->add_file("0", concat("f", i), "");
  ASSERT_EQ(list_root(), SUCCESS);
  EXPECT_EQ(entries.size(), COUNT);
  const auto pages = box.requests("GET /2.0/folders/0/items");
  ASSERT_EQ(pages.size(), 12u);
  EXPECT_FALSE(pages[0].has_param("marker"));
  EXPECT_EQ(pages[1].get_param_value("marker"), "after-1000");
  for (const auto& page : pages) EXPECT_FALSE(page.has_param("offset"));
}

TEST_F(Box, AListingThatBreaksOffOrCantBeReadFails) {
  for (int i = 0; i < 7; ++i) box.items()->put(concat("/f", i), "");
  box.reply_once("/items", 429, "{}", 1);
  EXPECT_EQ(list_root(), RATE_LIMITED);

  // The first page, which the stand-in serves, hands on the marker "after-3".
  const std::string one = R"("entries":[{"type":"file","id":"1","name":"a","modified_at":""}])";
  const std::string replies[] = {"<html>",
                                 R"({"next_marker":""})",
                                 R"({"entries":[{"id":"1"}]})",
                                 R"({"entries":[],"next_marker":"after-3"})",
                                 "{" + one + R"(,"next_marker":5})",
                                 "{" + one + R"(,"next_marker":"after-3"})"};
  for (const std::string& reply : replies) {
    box.reply_once("/items", 200, reply, 1);
    EXPECT_EQ(list_root(), GENERIC_ERROR) << reply;
  }
  for (const char* end : {"", R"(,"next_marker":"")", R"(,"next_marker":null)"}) {
    box.reply_once("/items", 200, "{" + one + end + "}", 1);
    EXPECT_EQ(list_root(), SUCCESS) << end;
    EXPECT_EQ(entries.size(), 4u);
  }
}

TEST_F(Box, AnEmptyPageWithAMarkerIsFollowed) {
  box.empties_pages = true;
  ASSERT_EQ(list_root(), SUCCESS);
  EXPECT_THAT(entries, IsEmpty());
  EXPECT_EQ(box.requests("GET /2.0/folders/0/items").size(), 2u);

  for (int i = 0; i < 7; ++i) box.items()->put(concat("/f", i), "");
  ASSERT_EQ(list_root(), SUCCESS);
  EXPECT_EQ(entries.size(), 7u);
  EXPECT_EQ(box.requests("GET /2.0/folders/0/items").size(), 2u + 6u);
}

TEST_F(Box, UploadsAFormWithTheAttributesAndThenTheFile) {
  ASSERT_EQ(backend.upload("/Report.pdf", cache_file_with("bytes", 0)).error_code(), SUCCESS);
  const auto request = box.requests("POST /upload/api/2.0/files/content").at(0);
  EXPECT_EQ(request.get_header_value("if-match"), "*");
  EXPECT_EQ(body_with_boundary(request),
            std::string("--B\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n") +
                R"({"content_created_at":"1970-01-01T00:00:00Z",)" +
                R"("content_modified_at":"1970-01-01T00:00:00Z",)" +
                R"("name":"Report.pdf","parent":{"id":"0"}})" +
                "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
                "filename=\"Report.pdf\"\r\nContent-Type: application/pdf\r\n\r\nbytes\r\n--B--");
}

TEST_F(Box, AChangeSucceedsOnlyWithItsItemInTheReply) {
  box.items()->put("/taken", "theirs");
  EXPECT_EQ(backend.upload("/taken", "ours").error_code(), CONFLICT);
  EXPECT_EQ(backend.mkdir("/taken").error_code(), CONFLICT);
  for (const char* reply : {"<html>", "{}", R"({"entries":[]})", R"({"entries":[{}]})"}) {
    box.reply_once("POST /upload", 201, reply);
    EXPECT_EQ(backend.upload("/f", "x").error_code(), GENERIC_ERROR) << reply;
    box.reply_once("POST /2.0/folders", 201, reply);
    EXPECT_EQ(backend.mkdir("/d").error_code(), GENERIC_ERROR) << reply;
  }
}

TEST_F(Box, AReadWithoutARedirectFails) {
  backend.create({{"/f", "content"}});
  std::string bytes;
  box.reply_once("GET /2.0/files/", 200);
  EXPECT_EQ(backend.download("/f", 0, 2, bytes).error_code(), GENERIC_ERROR);
  box.reply_once("GET /2.0/files/", 404);
  EXPECT_EQ(backend.download("/f", 0, 2, bytes).error_code(), NOT_FOUND);
  EXPECT_EQ(backend.read("/f"), "content");
}

TEST_F(Box, ABusyServiceIsReportedWithThePauseItAsksFor) {
  backend.create({{"/f", "x"}});
  for (const int status : {429, 503}) {
    box.reply_busy_once("POST /upload", status, 7);
    const ConnectionResult result = backend.upload("/f", "y");
    EXPECT_EQ(result.error_code(), RATE_LIMITED) << status;
    EXPECT_EQ(result.retry_after(), 7s) << status;
  }
  EXPECT_EQ(backend.read("/f"), "x");
}

// Shortly after an upload the service may have no content to give yet.
TEST_F(Box, AReadWaitsForContentThatIsNotReady) {
  backend.create({{"/f", "content"}});
  box.reply_busy_once("GET /2.0/files/", 202, 8);
  EXPECT_EQ(backend.read("/f"), "content");
  EXPECT_GE(clock.elapsed(), 8s);
  EXPECT_THAT(box.requests("GET /2.0/files/"), SizeIs(2));
}

TEST_F(Box, ReportsItsQuota) {
  box.quota = 900;
  box.used = 250;
  EXPECT_EQ(backend.connection().usage(), Usage(650, 900));
  box.used = 901;
  EXPECT_EQ(backend.connection().usage(), Usage(0, 900));
  box.reply_once("/users/me", 200, R"({"space_amount":900})");
  EXPECT_EQ(backend.connection().usage(), Usage(0, 0));
}

TEST_F(Box, TheRevisionsViewReadsEachEarlierVersion) {
  for (int i = 0; i < 3; ++i) box.items()->put("/d/a:b", concat("text ", i), 1'456'827'630 + i);
  EXPECT_THAT(backend.names(""), ElementsAre("d/"));

  mofs_v5 = false;
  EXPECT_THAT(backend.names(""), ElementsAre(".morrowlane/", "d/"));
  EXPECT_EQ(backend.tree("/.morrowlane"),
            (Tree{{"/.morrowlane/d/", ""},
                  {"/.morrowlane/d/a:b/", ""},
                  {"/.morrowlane/d/a:b/a-b2016-03-01T02-20-30-08-00", "text 0"},
                  {"/.morrowlane/d/a:b/a-b2016-03-01T02-20-31-08-00", "text 1"}}));
  EXPECT_TRUE(backend.connection().in_revisions_view("/.morrowlane/d"));
}

}  // namespace
