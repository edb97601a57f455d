#include "backends/cloud_drives/clouddrive_connection.h"
#include "core/log.h"
#include "support/cloud_drives/clouddrive_stand_in.h"
#include "support/connection_contract.h"
#include "support/multipart_body.h"

INSTANTIATE_TEST_SUITE_P(CloudDrive, ConnectionContract, contract_row<CloudDriveStandIn>());

namespace {

class CloudDrive : public testing::Test {
 protected:
  TestClock clock;
  CloudDriveStandIn drive;
  BackendDriver backend{drive};
};

}  // namespace

TEST_F(CloudDrive, UploadCarriesTheFilesTimeAndALengthOnlyWhenEmpty) {
  ASSERT_TRUE(backend.upload("/a.pdf", cache_file_with("abc", 1'234'567'890)).success());
  const httplib::Request request = drive.requests().back();
  EXPECT_EQ(request.target, "/data/nodes?suppress=deduplication");
  EXPECT_EQ(request.get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(body_with_boundary(request),
            concat("--B\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n",
                   R"({"kind":"FILE","name":"a.pdf","parents":["top"],"properties":)",
                   R"({"Morrowlane-VA72ZI9ZEDA3D":{"clientModifiedDate":1234567890}}})",
                   "\r\n--B\r\nContent-Disposition: form-data; name=\"content\"; "
                   "filename=\"a.pdf\"\r\nContent-Type: application/pdf\r\n\r\nabc\r\n--B--"));
  backend.names("");
  EXPECT_EQ(backend.entry("/a.pdf").mtime, 1'234'567'890);

  ASSERT_TRUE(backend.upload("/a.pdf", "").success());
  const httplib::Request empty = drive.requests().back();
  EXPECT_EQ(empty.get_header_value("Content-Length"), concat(empty.body.size()));
}

TEST_F(CloudDrive, RenameNamesAParentOnlyForAMove) {
  const std::string file = drive.items()->put("/f", "").id;
  const std::string folder = drive.items()->make_folders("/d").id;
  ASSERT_TRUE(backend.connection().rename("/f", file, "", "/g", "top", false).success());
  EXPECT_EQ(drive.requests().back().body, R"({"name":"g"})");
  ASSERT_TRUE(backend.connection().rename("/g", file, "", "/d/g", folder, false).success());
  EXPECT_EQ(drive.requests().back().body, R"({"name":"g","parents":[")" + folder + "\"]}");
}

TEST_F(CloudDrive, ListingResendsAFailedPageAndFailsUnlessItEnds) {
  for (const char* path : {"/a", "/b", "/c", "/d"}) drive.items()->put(path, "");
  drive.reply_once("/children", 500, "{}", /*skipped=*/1);
  EXPECT_THAT(backend.names(""), testing::ElementsAre("a", "b", "c", "d"));

  const std::tuple<int, int, const char*, ConnectionResultErrorCode> cases[] = {
      {3, 429, "{}", RATE_LIMITED},
      {1, 200, "<html>", GENERIC_ERROR},
      {1, 200, R"({"data":[{"name":"no id"}]})", GENERIC_ERROR},
      {2, 200, R"({"count":9,"nextToken":"same"})", GENERIC_ERROR},
      {1, 200, R"({"count":0,"nextToken":"needless"})", SUCCESS},
  };
  for (const auto& [times, status, body, code] : cases) {
    for (int i = 0; i < times; ++i) drive.reply_once("/children", status, body);
    std::vector<RepoObject> entries;
    EXPECT_EQ(backend.list("", entries).error_code(), code) << body;
  }
}

TEST_F(CloudDrive, UsageNeverWrapsRound) {
  EXPECT_EQ(backend.connection().usage(), Usage(750'000'000, 1'000'000'000));
  drive.used = drive.quota + 1;
  EXPECT_EQ(backend.connection().usage(), Usage(0, 1'000'000'000));
}

TEST(CloudDriveStart, AnyOperationFindsTheEndpointsThatTheStartCouldNot) {
  using Operation = std::function<ConnectionResult(Connection&, const std::string& id)>;
  const Operation operations[] = {
      [](Connection& c, auto&) { return c.mkdir("d", "top", 0); },
      [](Connection& c, auto& id) { return c.upload("/f", id, "top", cache_file_with("x"), {}); },
      [](Connection& c, auto& id) { return c.rename("/f", id, "", "/g", "", false); },
      [](Connection& c, auto& id) { return c.unlink("/f", id, false); },
      [](Connection& c, auto& id) {
        char byte = 0;
        int32_t got = 0;
        return c.download("/f", id, &byte, 0, 1, 1, &got);
      },
  };
  TestClock clock;
  for (const Operation& operation : operations) {
    CloudDriveStandIn drive;
    const std::string id = drive.items()->put("/f", "f").id;
    // Signing in asks for the root and for the usage, and each of them for the endpoints.
    for (int i = 0; i < 2; ++i) drive.reply_once("/account/endpoint", 503);
    BackendDriver backend(drive);
    ASSERT_THAT(drive.requests("/meta"), testing::IsEmpty());
    EXPECT_EQ(operation(backend.connection(), id).error_code(), SUCCESS);
  }
}

TEST(CloudDriveNode, OurOwnTimeWinsWhenItIsANumber) {
  const std::pair<Json, int32_t> cases[] = {
      {1234, 1234}, {"1234", 1234}, {" 12.5", 12}, {"soon", 60}, {"99999999999999999999", 60},
  };
  Json node = {
      {"id", "n"}, {"name", "f"}, {"kind", "FILE"}, {"modifiedDate", "1970-01-01T00:01:00Z"}};
  for (const auto& [property, mtime] : cases) {
    node["properties"]["Morrowlane-VA72ZI9ZEDA3D"]["clientModifiedDate"] = property;
    EXPECT_EQ(CloudDriveConnection::ro_from_json(node).value().mtime, mtime) << property;
  }
}
