#include "backends/cloud_drives/gdrive_connection.h"
#include "backends/xml_reply.h"
#include "core/log.h"
#include "core/process.h"
#include "support/cloud_drives/gdrive_stand_in.h"
#include "support/connection_contract.h"
#include "support/multipart_body.h"

using testing::ElementsAre;
using testing::IsEmpty;

INSTANTIATE_TEST_SUITE_P(GDrive, ConnectionContract, contract_row<GDriveStandIn>());

namespace {

constexpr char LIST[] = "GET /drive/v3/files";

class GDrive : public testing::Test {
 protected:
  // As listed, virtual folders included.
  static std::vector<std::string> listed(BackendDriver& driver, const std::string& path) {
    std::vector<RepoObject> entries;
    EXPECT_EQ(driver.list(path, entries).error_code(), SUCCESS) << path;
    std::vector<std::string> names;
    for (const RepoObject& entry : entries) names.push_back(entry.name);
    return names;
  }

  TestClock clock;
  GDriveStandIn drive;
  BackendDriver backend{drive};
};

}  // namespace

TEST_F(GDrive, ReadsRecords) {
  const Json file = {{"id", "f1"},
                     {"name", "a.pdf"},
                     {"mimeType", "application/pdf"},
                     {"modifiedTime", "2017-03-01T12:34:56.789Z"},
                     {"size", "5000000000"},
                     {"parents", {"p1", "p2"}}};
  const auto read_with = [&](const Json& changes) {
    Json record = file;
    record.merge_patch(changes);
    return GDriveConnection::ro_from_json(record);
  };
  const RepoObject entry = GDriveConnection::ro_from_json(file).value();
  EXPECT_EQ(std::tie(entry.size, entry.mtime, entry.parent_id, entry.permissions),
            std::tuple(5'000'000'000, 1'488'371'696, "p1", 0755));
  const std::pair<Json, int> rights[] = {
      {{{"capabilities", {{"canEdit", false}}}}, 0444},
      {{{"capabilities", {{"canEdit", true}}}}, 0755},
      {{{"capabilities", {{"canEdit", false}}}, {"mimeType", "application/vnd.google-apps.folder"}},
       0555},
      {{{"permissions", Json::array({{{"role", "reader"}}})}}, 0755},
  };
  for (const auto& [changes, mode] : rights) EXPECT_EQ(read_with(changes)->permissions, mode);

  for (const char* damage :
       {R"({"id":null})", R"({"name":[]})", R"({"modifiedTime":null})", R"({"size":"12x"})",
        R"({"size":"-1"})", R"({"mimeType":"application/vnd.google-apps.document"})", "7"}) {
    EXPECT_FALSE(read_with(Json::parse(damage))) << damage;
  }
}

TEST_F(GDrive, ADocumentIsAShortcutFileWithItsLink) {
  const std::string link = "https://docs.example/d?a=1&b=<2>";
  const std::string id = drive.add_document("Plan", link);
  EXPECT_THAT(backend.names(""), ElementsAre("Plan.webloc"));

  const RepoObject shortcut = backend.entry("/Plan.webloc");
  EXPECT_EQ(shortcut.size, 223 + std::ssize(link) + 10) << "10 more for the three entities";
  EXPECT_EQ(shortcut.size, std::ssize(shortcut.cache_file));
  const XmlReply list(shortcut.cache_file);
  EXPECT_EQ(list.root("plist").child("dict").text("string"), link);

  const std::pair<std::string, std::string> renames[] = {
      {"/Plan copy.webloc", "Plan copy"},
      {"/notes.url.txt", "notes.url.txt"},
      {"/a.webloc.url", "a.webloc"},
      {"/report.urls", "report.urls"},
      {"/.url", ".url"},
  };
  std::string path = "/Plan.webloc";
  for (const auto& [to, title] : renames) {
    ASSERT_EQ(backend.rename(std::exchange(path, to), to).error_code(), SUCCESS);
    EXPECT_EQ(drive.items()->find(id)->name, title);
  }
}

TEST_F(GDrive, OtherEntriesKeepTheEndingOfAShortcutFile) {
  backend.create({{"/d/", ""}, {"/f", "x"}});
  EXPECT_EQ(backend.rename("/d", "/d.webloc").error_code(), SUCCESS);
  EXPECT_EQ(backend.rename("/f", "/f.url").error_code(), SUCCESS);
  EXPECT_EQ(drive.tree(), (Tree{{"/d.webloc/", ""}, {"/f.url", "x"}}));
}

TEST_F(GDrive, ContentThatEndsUpInTheTrashIsNotStored) {
  backend.create({{"/f", "x"}});
  drive.reply_once("PATCH /upload", 200,
                   R"({"id":"g1","name":"f","mimeType":"a/b","modifiedTime":"","trashed":true})");
  EXPECT_EQ(backend.upload("/f", "edited").error_code(), NOT_FOUND);
}

TEST_F(GDrive, UploadsOneRelatedBodyAndNamesTheParentOnlyToCreate) {
  const auto body_with = [&](const std::string& metadata, const std::string& content) {
    return "--B\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metadata +
           "\r\n--B\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--B--";
  };
  const std::string metadata =
      R"({"mimeType":"text/plain","modifiedTime":"2020-09-13T12:26:40.00Z","name":"a.txt")";
  backend.create({{"/a.txt", "one"}});
  backend.create({{"/a.txt", ""}});

  const auto uploads = drive.requests("/upload/");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].target,
            "/upload/drive/v3/files?fields=%2A&supportsTeamDrives=true&uploadType=multipart");
  EXPECT_EQ(uploads[0].get_header_value("Content-Length"), concat(uploads[0].body.size()));
  EXPECT_EQ(body_with_boundary(uploads[0]),
            body_with(metadata + R"(,"parents":["0AMyDrive"]})", "one"));
  EXPECT_EQ(uploads[1].method, "PATCH");
  EXPECT_EQ(body_with_boundary(uploads[1]), body_with(metadata + "}", ""));
}

TEST_F(GDrive, ListsTheNewestOfEachNameInByteOrderAndThenTheVirtualFolders) {
  for (const auto& [name, content, mtime] : {std::tuple("a", "old", 100),
                                             {"B", "first", 100},
                                             {"a", "new", 200},
                                             {"B", "second", 100},
                                             {"a", "older", 50}}) {
    drive.items()->add_file(GDriveStandIn::ROOT_ID, name, content, mtime);
  }
  drive.add_shared_file("gift", "for you");
  drive.add_shared_file("notice", "to read", /*writable=*/false);

  EXPECT_THAT(listed(backend, ""), ElementsAre("B", "a", "Shared with Me"));
  EXPECT_EQ(backend.tree(), (Tree{{"/B", "first"}, {"/a", "new"}}));
  EXPECT_EQ(backend.tree("/Shared with Me"),
            (Tree{{"/Shared with Me/gift", "for you"}, {"/Shared with Me/notice", "to read"}}));
  EXPECT_EQ(backend.entry("/Shared with Me/gift").permissions, 0755);
  EXPECT_EQ(backend.entry("/Shared with Me/notice").permissions, 0444);
  EXPECT_EQ(drive.requests("/files/root").size(), 1u);

  mofs_v5 = false;
  EXPECT_THAT(listed(backend, ""),
              ElementsAre("B", "a", ".morrowlane", "Shared with Me", "Team Drives"));
}

TEST_F(GDrive, AListingWithABadPageFailsAndAddsNothing) {
  for (const char* name : {"/1", "/2", "/3", "/4"}) drive.items()->put(name, "");
  const std::tuple<int, const char*, ConnectionResultErrorCode> pages[] = {
      {500, "{}", SERVER_ERROR},
      {403, R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})", FORBIDDEN},
      {403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})", RATE_LIMITED},
      {200, "<html>", GENERIC_ERROR},
      {200, "{}", GENERIC_ERROR},
      {200, R"({"files":7})", GENERIC_ERROR},
      {200, R"({"files":[{"name":"x"}]})", GENERIC_ERROR},
      {200, R"({"files":[],"incompleteSearch":true})", GENERIC_ERROR},
      {200, R"({"files":[],"nextPageToken":{}})", GENERIC_ERROR},
      {200, R"({"files":[],"nextPageToken":"3"})", GENERIC_ERROR},  // the same page again
  };
  for (const auto& [status, body, code] : pages) {
    drive.reply_once(LIST, status, body, /*skipped=*/1);
    std::vector<RepoObject> entries;
    EXPECT_EQ(backend.list("", entries).error_code(), code) << body;
    EXPECT_THAT(entries, IsEmpty()) << body;
  }
}

TEST_F(GDrive, AChangeWithAnUnreadableReplyFails) {
  backend.create({{"/f", "x"}});
  for (const char* call : {"POST /upload", "POST /drive", "PATCH /drive"}) {
    drive.reply_once(call, 200, "[");
  }
  EXPECT_EQ(backend.upload("/g", "x").error_code(), GENERIC_ERROR);
  EXPECT_EQ(backend.mkdir("/d").error_code(), GENERIC_ERROR);
  EXPECT_EQ(backend.rename("/f", "/h").error_code(), GENERIC_ERROR);
  EXPECT_EQ(backend.mkdir("/not UTF-8 \xff").error_code(), GENERIC_ERROR);
}

TEST_F(GDrive, TeamDrivesAreReachedByPathAndAsTheRemoteRoot) {
  mofs_v5 = false;
  for (const char* name : {"One", "Two", "Three"}) drive.add_team_drive(name);
  const std::string sub = drive.items()->add_folder(drive.add_team_drive("P"), "Sub").id;
  drive.items()->add_file(sub, "f", "team");
  drive.items()->put("/Team Drives Archive/g", "own");

  std::vector<RepoObject> entries;
  EXPECT_EQ(backend.list("/Team Drives/P", entries).error_code(), GENERIC_ERROR) << "not yet known";
  backend.names("");
  EXPECT_THAT(backend.names("/Team Drives"), ElementsAre("One/", "P/", "Three/", "Two/"));
  EXPECT_THAT(backend.names("/Team Drives/P"), ElementsAre("Sub/"));
  backend.create({{"/Team Drives/P/Sub/new", "n"}});
  EXPECT_THAT(backend.names("/Team Drives/P/Sub"), ElementsAre("f", "new"));
  EXPECT_EQ(backend.unlink("/Team Drives/P/Sub/new").error_code(), SUCCESS);

  const std::pair<std::string, Tree> roots[] = {
      {"/Team Drives",
       {{"/One/", ""},
        {"/P/", ""},
        {"/P/Sub/", ""},
        {"/P/Sub/f", "team"},
        {"/Three/", ""},
        {"/Two/", ""}}},
      {"/Team Drives/P", {{"/Sub/", ""}, {"/Sub/f", "team"}}},
      {"/Team Drives/P/Sub/", {{"/f", "team"}}},
      {"/Team Drives Archive", {{"/g", "own"}}},
  };
  for (const auto& [root, tree] : roots) {
    BackendDriver rooted(drive.options_rooted_at(root), drive.answers());
    EXPECT_EQ(rooted.tree(), tree) << root;
    EXPECT_THAT(listed(rooted, ""), testing::Not(testing::Contains("Shared with Me"))) << root;
  }
}

TEST_F(GDrive, AnOwnFolderCalledTeamDrivesIsAnOrdinaryOne) {
  drive.items()->put("/Team Drives/a/f", "own");
  EXPECT_THAT(backend.tree(), testing::Contains(testing::Pair("/Team Drives/a/f", "own")));
}

TEST_F(GDrive, TheRevisionsViewHoldsEveryVersion) {
  mofs_v5 = false;
  Tree expected = {{"/.morrowlane/Docs/", ""}, {"/.morrowlane/Docs/a.txt/", ""}};
  for (const std::string second : {"1", "2", "3", "4"}) {
    drive.items()->put("/Docs/a.txt", "version " + second, std::stoi(second));
    expected["/.morrowlane/Docs/a.txt/a - 1970-01-01T00-00-0" + second + ".00Z.txt"] =
        "version " + second;
  }
  backend.names("");
  EXPECT_EQ(backend.tree("/.morrowlane"), expected);
  EXPECT_EQ(backend.entry(expected.rbegin()->first).permissions, 0550);
  EXPECT_TRUE(backend.connection().in_revisions_view("/.morrowlane/Docs"));
  EXPECT_FALSE(backend.connection().in_revisions_view("/Docs"));
}

TEST_F(GDrive, ReportsTheQuota) {
  EXPECT_EQ(backend.connection().usage(), Usage(750'000'000, 1'000'000'000));
  const std::pair<const char*, Usage> replies[] = {
      {R"({"storageQuota":{"usage":"1000"}})", {99'999'999'999'000, 100'000'000'000'000}},
      {R"({"storageQuota":{"usage":"5001","limit":"5000"}})", {5000, 5000}},
      {R"({"storageQuota":{"limit":"5000"}})", {0, 0}},
      {"nonsense", {0, 0}},
  };
  for (const auto& [body, usage] : replies) {
    drive.reply_once("/about", 200, body);
    EXPECT_EQ(backend.connection().usage(), usage) << body;
  }
}

TEST_F(GDrive, AMissingRemoteRootEndsTheStart) {
  drive.items()->put("/file", "");
  for (const char* root : {"/missing", "/file"}) {
    EXPECT_EXIT(BackendDriver(drive.options_rooted_at(root), drive.answers()),
                testing::ExitedWithCode(0), "");
  }
}
