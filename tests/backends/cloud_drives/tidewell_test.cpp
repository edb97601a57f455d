#include "core/log.h"
#include "http/http_request.h"
#include "support/cloud_drives/tidewell_stand_in.h"
#include "support/connection_contract.h"
#include "support/multipart_body.h"

INSTANTIATE_TEST_SUITE_P(Tidewell, ConnectionContract, contract_row<TidewellStandIn>());

namespace {

class Tidewell : public testing::Test {
 protected:
  ConnectionResult list_reply(const std::string& body) {
    service.reply_once("GET", 200, body);
    entries.clear();
    return backend.list("", entries);
  }

  TestClock clock;
  TidewellStandIn service;
  BackendDriver backend{service};
  std::vector<RepoObject> entries;
};

}  // namespace

TEST_F(Tidewell, UploadSendsTheFileAndThenItsTimes) {
  ASSERT_TRUE(backend.upload("/a b.pdf", cache_file_with("abc", 1234)).success());
  const httplib::Request request = service.requests().back();
  EXPECT_EQ(request.target, "/api/v2/files/a%20b.pdf");
  EXPECT_EQ(body_with_boundary(request),
            concat("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.pdf\"\r\n",
                   "Content-Type: application/pdf\r\n\r\nabc\r\n--B",
                   "\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n",
                   R"({"created_at":"1234","modified_at":"1234"})", "\r\n--B--"));
}

TEST_F(Tidewell, OddValuesOfARecordTakeDefaults) {
  const std::tuple<const char*, int32_t, int64_t, int64_t> cases[] = {
      {R"("folder":false,"size":12,"mtime":34)", KIND_FILE, 12, 34},
      {R"("folder":false)", KIND_FILE, 0, 0},
      {R"("folder":false,"size":-1,"mtime":"34")", KIND_FILE, 0, 0},
      {R"("folder":0,"mtime":null)", KIND_FOLDER, 0, 0},
      {R"("other":1)", KIND_FOLDER, 0, now_seconds()},
  };
  for (const auto& [members, kind, size, mtime] : cases) {
    ASSERT_TRUE(list_reply(concat(R"({"contents":[{"name":"a",)", members, "}]}")).success());
    EXPECT_THAT(std::tie(entries.at(0).isdir, entries[0].size, entries[0].mtime),
                testing::FieldsAre(kind, size, mtime))
        << members;
  }
}

TEST_F(Tidewell, OnlyAWellFormedReplyIsAListing) {
  for (const char* body : {"{}", R"({"contents":null})", R"({"contents":{}})"}) {
    EXPECT_EQ(list_reply(body).error_code(), SUCCESS) << body;
  }
  for (const char* body : {"", "<html>", "[]", R"({"contents":7})", R"({"contents":[7]})",
                           R"({"contents":[{"name":"a"},{"name":7}]})"}) {
    EXPECT_EQ(list_reply(body).error_code(), GENERIC_ERROR) << body;
  }
}

TEST_F(Tidewell, OfficeLockMakesItselfAndAnEarlierDocumentReadOnly) {
  for (const char* path : {"/a.docx", "/A.docx", "/~$a.docx", "/~$b.docx", "/b.docx"}) {
    service.items()->put(path, "");
  }
  ASSERT_TRUE(backend.list("", entries).success());
  std::vector<int64_t> permissions;
  for (const RepoObject& entry : entries) permissions.push_back(entry.permissions);
  EXPECT_THAT(permissions, testing::ElementsAre(0555, 0755, 0555, 0555, 0755));
}

TEST_F(Tidewell, ARemoteRootThatIsNoFolderEndsTheStart) {
  service.items()->put("/d/file", "");
  for (const char* root : {"/missing", "/d/file", "/d/file/below"}) {
    EXPECT_EXIT(BackendDriver(service.options_rooted_at(root), service.answers()),
                testing::ExitedWithCode(0), "")
        << root;
  }
}
