// Replies that the real server of s3_test.cpp can't be made to give.
#include <gmock/gmock.h>
#include <httplib.h>

#include "backends/object_stores/s3_connection.h"
#include "core/process.h"
#include "core/text.h"
#include "store/cache_fd.h"
#include "support/backend_driver.h"
#include "support/eventually.h"
#include "support/loopback_server.h"
#include "support/test_clock.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

struct Reply {
  int status = 200;
  std::string body{};
  httplib::Headers headers{};
};

const Reply LATE_ERROR{200, " \n<Error><Code>InternalError</Code></Error>"};
const Reply STARTED{
    200, "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>"};

Reply part_stored(const std::string& etag) { return {200, "", {{"etag", etag}}}; }

Reply page(const std::string& elements) {
  return {200, "<ListBucketResult>" + elements + "</ListBucketResult>"};
}

class S3Replies : public testing::Test {
 protected:
  S3Replies() { dynamic_cast<S3Connection&>(backend.connection()).part_size = 4; }

  // The replies come in this order, and the last one for ever.
  void script(const std::vector<Reply>& replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }

  void serve(const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    const Reply& reply = replies_.front();
    response.status = reply.status;
    response.body = reply.body;
    response.headers = reply.headers;
    if (replies_.size() > 1) replies_.pop_front();
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    for (const auto& request : server.requests()) {
      lines.push_back(request.method + " " + request.target + " " + request.body);
    }
    return lines;
  }

  // A busy service is waited for, which costs these tests no time.
  TestClock clock;
  std::mutex mutex_;
  std::deque<Reply> replies_;
  LoopbackServer server{std::bind_front(&S3Replies::serve, this)};
  // Like Amazon's own address, which a region's host name is made from.
  const std::string api_host = "s3.localhost:" + std::to_string(server.port());
  BackendDriver backend{{{"type", "s3"}, {"apiUrl", "http://" + api_host}, {"remotePath", "b"}},
                        {"key"}};
  std::vector<RepoObject> entries;
};

TEST_F(S3Replies, PagesWithoutANextMarkerGoOnFromTheLastKey) {
  script({page("<Contents><Key>d/</Key></Contents><Contents><Key>d/a&amp;</Key><Size>5000000000"
               "</Size><LastModified>2009-10-12T17:50:30.000Z</LastModified></Contents>"
               "<CommonPrefixes><Prefix>d/e/</Prefix></CommonPrefixes>"
               "<IsTruncated>true</IsTruncated>"),
          page("<CommonPrefixes><Prefix>d/e/</Prefix></CommonPrefixes>"
               "<CommonPrefixes><Prefix>d/../</Prefix></CommonPrefixes>")});
  EXPECT_THAT(backend.names("/d"), ElementsAre("a&", "e/"));
  EXPECT_EQ(backend.entry("/d/a&").size, 5'000'000'000);
  EXPECT_EQ(backend.entry("/d/a&").mtime, 1'255'369'830);
  EXPECT_THAT(calls(), ElementsAre("GET /b?delimiter=/&prefix=d/ ",
                                   "GET /b?delimiter=/&marker=d/a%26&prefix=d/ "));
}

TEST_F(S3Replies, AListingThatCannotBeReadToItsEndFails) {
  const Reply first = page("<IsTruncated>true</IsTruncated><NextMarker>k</NextMarker>");
  for (const Reply& second : {first, page("<IsTruncated>true</IsTruncated>"), LATE_ERROR,
                              Reply{200, "<ListBucketResult><Contents>"}, Reply{500}}) {
    script({first, second});
    EXPECT_FALSE(backend.list("", entries).success()) << second.body;
  }
}

TEST_F(S3Replies, ARedirectedListingTeachesEveryRequestTheRegion) {
  for (const char* region : {"", "evil.example/", "round-and-round"}) {
    script({{301, "", {{REGION_HEADER, region}}}});
    EXPECT_EQ(backend.list("", entries).error_code(), GENERIC_ERROR) << region;
  }
  EXPECT_EQ(calls().size(), 5u);

  script({{301, "", {{REGION_HEADER, "eu-west-1"}}}, page("")});
  EXPECT_TRUE(backend.list("", entries).success());
  EXPECT_TRUE(backend.upload("/a.jpg", "abc").success());
  const httplib::Request upload = server.requests().back();
  EXPECT_THAT(upload.get_header_value("Authorization"), HasSubstr("/eu-west-1/s3/"));
  EXPECT_EQ(upload.get_header_value("Host"), ReplaceString(api_host, "s3.", "s3.eu-west-1."));
  EXPECT_EQ(upload.get_header_value("Content-Type"), "image/jpeg");
}

TEST_F(S3Replies, ARenameNeedsBothItsCopyAndItsDeletion) {
  script({LATE_ERROR});
  EXPECT_EQ(backend.rename("/f", "/g").error_code(), SERVER_ERROR);
  EXPECT_THAT(calls(), ElementsAre("PUT /b/g "));
  script({{200}, {403}});
  EXPECT_EQ(backend.rename("/f", "/g").error_code(), FORBIDDEN);
}

TEST_F(S3Replies, OnlyARefusalAsksForTheKeysAgain) {
  const auto prompts = [&] { return backend.host().lines("MORROWLANE_AUTH_PASSWORD:").size(); };
  const std::pair<Reply, ConnectionResultErrorCode> outages[] = {
      {{429}, RATE_LIMITED},
      {{503, "<Error><Code>SlowDown</Code></Error>"}, RATE_LIMITED},
      {{500}, SERVER_ERROR},
      {{200, "no chunk", {{"Transfer-Encoding", "chunked"}}}, NETWORK_ERROR}};
  for (const auto& [reply, code] : outages) {
    script({reply});
    EXPECT_EQ(backend.list("", entries).error_code(), code) << reply.status;
    EXPECT_EQ(backend.upload("/f", "abcdef").error_code(), code) << reply.status;
    EXPECT_EQ(backend.unlink("/f").error_code(), code) << reply.status;
  }
  EXPECT_EQ(prompts(), 1u);

  script({{403}});
  EXPECT_EQ(backend.list("", entries).error_code(), FORBIDDEN);
  EXPECT_EQ(prompts(), 2u);
  mofs_v5 = false;
  EXPECT_EQ(backend.connection().listdir("/.versions/f", "!!!/f", entries).error_code(), FORBIDDEN);
  EXPECT_EQ(prompts(), 2u);
}

TEST_F(S3Replies, AFailedPartIsSentAgainWithItsOwnStreamedBytes) {
  const auto file = cache_file_with("abcde");
  file->begin_streaming();
  file->streambuffer_putn("fghi", 4);
  file->set_donewriting(true);
  script({STARTED,
          {500},
          part_stored("\"1\""),
          {500},
          {200},
          part_stored("2"),
          part_stored("3"),
          {200}});
  EXPECT_TRUE(backend.upload("/f", file).success());

  const std::string start = "POST /b/f?uploads ";
  const std::string first = "PUT /b/f?partNumber=1&uploadId=u abcd";
  const std::string second = "PUT /b/f?partNumber=2&uploadId=u efgh";
  EXPECT_THAT(
      calls(),
      ElementsAre(start, first, first, second, second, second, "PUT /b/f?partNumber=3&uploadId=u i",
                  "POST /b/f?uploadId=u <CompleteMultipartUpload>\n"
                  "<Part>\n<PartNumber>1</PartNumber>\n<ETag>\"1\"</ETag>\n</Part>\n"
                  "<Part>\n<PartNumber>2</PartNumber>\n<ETag>2</ETag>\n</Part>\n"
                  "<Part>\n<PartNumber>3</PartNumber>\n<ETag>3</ETag>\n</Part>\n"
                  "</CompleteMultipartUpload>\n"));
}

TEST_F(S3Replies, AMultipartUploadFailsWithAnyOfItsSteps) {
  // The last reply comes this many times in all, and then the abort's.
  const auto then_aborted = [](std::vector<Reply> replies, size_t times) {
    replies.insert(replies.end(), times - 1, replies.back());
    replies.push_back({204});
    return replies;
  };
  const struct {
    const char* fault;
    std::vector<Reply> replies;
    ConnectionResultErrorCode code;
    size_t requests;
  } cases[] = {
      {"no upload id", {{200, "<InitiateMultipartUploadResult/>"}}, GENERIC_ERROR, 6},
      {"no tag", {STARTED, part_stored("1"), {200}}, GENERIC_ERROR, 9},
      {"busy for good", then_aborted({STARTED, part_stored("1"), {429}}, 10), RATE_LIMITED, 13},
      {"first part", then_aborted({STARTED, {500}}, 6), SERVER_ERROR, 8},
      {"commit", {STARTED, part_stored("1"), part_stored("2"), LATE_ERROR}, SERVER_ERROR, 5},
  };
  for (const auto& test : cases) {
    const size_t before = calls().size();
    script(test.replies);
    EXPECT_EQ(backend.upload("/f", "abcdef").error_code(), test.code) << test.fault;
    const std::vector<std::string> all = calls();
    const std::vector<std::string> sent(all.begin() + before, all.end());
    EXPECT_EQ(sent.size(), test.requests) << test.fault;
    // One upload, which is aborted, so that the service keeps no parts to bill.
    EXPECT_EQ(std::ranges::count(sent, "POST /b/f?uploads "), test.requests == 6 ? 6 : 1)
        << test.fault;
    if (test.requests != 6) {
      EXPECT_EQ(sent.back(), "DELETE /b/f?uploadId=u ") << test.fault;
    }
  }
}

// A busy service judged nothing: a part or the commit is asked again when it says, and the parts
// are not thrown away, though a streamed file could not send them again.
TEST_F(S3Replies, ABusyPartOrCommitIsAskedAgainWhenTheServiceSays) {
  const Reply busy{503, "<Error><Code>SlowDown</Code></Error>", {{"Retry-After", "7"}}};
  script({STARTED, busy, part_stored("1"), part_stored("2"), busy, busy, {200}});
  EXPECT_TRUE(backend.upload("/f", "abcdef").success());
  const std::vector<std::string> sent = calls();
  EXPECT_EQ(std::ranges::count_if(sent,
                                  [](const std::string& call) {
                                    return call.starts_with(
                                        "POST /b/f?uploadId=u <CompleteMultipartUpload>");
                                  }),
            3);
  EXPECT_EQ(std::ranges::count(sent, "DELETE /b/f?uploadId=u "), 0);
  EXPECT_EQ(std::ranges::count(sent, "PUT /b/f?partNumber=1&uploadId=u abcd"), 2);
  EXPECT_GE(clock.elapsed(), 21s);
}

// Only an abort that found the service out of reach, or too busy to judge it, is sent again: one
// that it refused would be refused for ever, and ask for the keys each time.
TEST_F(S3Replies, AnAbortThatTheServiceRefusesIsNotSentAgain) {
  const auto prompts = [&] { return backend.host().lines("MORROWLANE_AUTH_PASSWORD:").size(); };
  const Reply refused{403, "<Error><Code>AccessDenied</Code></Error>"};
  std::vector<Reply> failing{STARTED};
  failing.insert(failing.end(), 6, Reply{500});
  failing.push_back(refused);
  script(failing);
  EXPECT_EQ(backend.upload("/f", "abcdef").error_code(), SERVER_ERROR);
  ASSERT_EQ(calls().back(), "DELETE /b/f?uploadId=u ");
  const size_t asked = prompts();
  for (int upload = 0; upload < 2; ++upload) {
    const size_t before = calls().size();
    script({STARTED, part_stored("1"), part_stored("2"), {200}});
    EXPECT_TRUE(backend.upload("/g", "abcdef").success()) << upload;
    const std::vector<std::string> all = calls();
    EXPECT_EQ(std::count(all.begin() + before, all.end(), "DELETE /b/f?uploadId=u "), 0) << upload;
  }
  EXPECT_EQ(prompts(), asked);
}

TEST_F(S3Replies, ACancelledUploadStopsWaitingAndCommitsNothing) {
  const auto file = cache_file_with("abcd");
  file->begin_streaming();
  script({STARTED, part_stored("1")});
  CancelFlag cancel = false;
  const std::jthread user([&] {
    EXPECT_TRUE(eventually([&] { return calls().size() == 2; }));
    cancel = true;
  });
  EXPECT_EQ(backend.upload("/f", file, &cancel).error_code(), CANCELLED);
  EXPECT_THAT(calls(), ElementsAre("POST /b/f?uploads ", "PUT /b/f?partNumber=1&uploadId=u abcd",
                                   "DELETE /b/f?uploadId=u "));
  EXPECT_EQ(backend.host().lines("MORROWLANE_AUTH_PASSWORD:").size(), 1u);
}

}  // namespace
