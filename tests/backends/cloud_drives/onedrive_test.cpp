#include <thread>

#include "backends/backends.h"
#include "backends/cloud_drives/onedrive_connection.h"
#include "core/log.h"
#include "core/process.h"
#include "store/cache_fd.h"
#include "support/cloud_drives/onedrive_stand_in.h"
#include "support/connection_contract.h"

using namespace testing;

INSTANTIATE_TEST_SUITE_P(OneDrive, ConnectionContract, contract_row<OneDriveStandIn>("onedrive"));
INSTANTIATE_TEST_SUITE_P(OneDriveForBusiness, ConnectionContract,
                         contract_row<OneDriveStandIn>("onedrivebusiness"));
INSTANTIATE_TEST_SUITE_P(SharePoint, ConnectionContract,
                         contract_row<OneDriveStandIn>("sharepoint"));

namespace {

constexpr size_t CHUNK = 7'864'320;
constexpr char CHUNK_CALL[] = "PUT /at/";

class OneDrive : public Test {
 protected:
  explicit OneDrive(const std::string& type = "onedrive") : drive(type) {}

  ConnectionResultErrorCode list(const std::string& path) {
    entries.clear();
    return backend.list(path, entries).error_code();
  }

  // Of the chunks since the last call.
  std::vector<std::string> ranges() {
    std::vector<std::string> found;
    for (const auto& chunk : drive.requests(CHUNK_CALL)) {
      found.push_back(chunk.get_header_value("Content-Range"));
    }
    found.erase(found.begin(), found.begin() + std::exchange(ranges_seen, found.size()));
    return found;
  }

  TestClock clock;
  OneDriveStandIn drive;
  BackendDriver backend{drive.options(), drive.answers()};
  std::vector<RepoObject> entries;
  size_t ranges_seen = 0;
};

class SharePoint : public OneDrive {
 protected:
  SharePoint() : OneDrive("sharepoint") {}
};

TEST(OneDriveSetUp, ReportsTheInterfaceOfEachKindOfAccount) {
  const char* const cases[][4] = {
      {"onedrive", "https://ignored", "r", "https://api.onedrive.com/v1.0"},
      {"onedrivebusiness", "https://t/_api/v2.0/me", "", "https://t/_api/v2.0"},
      {"onedrivebusiness", "https://t", "west", "https://t/w"},
      {"onedrivebusiness", "ab", "", "ab"},
      {"sharepoint", "https://t", "", "https://t/_api/v2.0"},
      {"sharepoint", "https://t/_api", "", "https://t/_api/v2.0"},
      {"sharepoint", "https://t", "sites/a", "https://t/sites/a/_api/v2.0"},
  };
  for (const auto& [type, address, region, api_base] : cases) {
    TestHost host;
    const auto connection = make_connection(type);
    connection->options = {{"type", type}, {"host", address}, {"region", region}};
    connection->finish_setup();
    EXPECT_THAT(host.lines(), ElementsAre(concat("MORROWLANE_UPDATE_API_ENDPOINT:", api_base)));
  }
}

TEST(OneDriveSetUp, ABusinessAccountNamesItsResourceAndSaysWhoWaits) {
  TestClock clock;
  OneDriveStandIn drive("onedrivebusiness");
  Options options = drive.options();
  options["username"] = "tenant Jo Doe";
  BackendDriver backend(options, drive.answers());
  backend.names("");
  backend.mkdir("/d");

  EXPECT_THAT(drive.requests("/token").at(0).body,
              AllOf(HasSubstr("&resource=tenant&"), Not(HasSubstr("client_secret"))));
  EXPECT_THAT(drive.requests("GET /_api/v2.0/drive/items/root/children").at(0).headers,
              Contains(Pair("User-Agent", "ISV|Morrowlane|Morrowlane/6.2.0|Interactive")));
  EXPECT_THAT(drive.requests("POST /_api").at(0).headers,
              Contains(Pair("User-Agent", "ISV|Morrowlane|Morrowlane/6.2.0")));
}

TEST(OneDriveNames, AreRefusedOrCleaned) {
  OneDriveConnection connection;
  EXPECT_TRUE(connection.valid_rename_name("/Größe/a b.txt"));
  for (const char refused : std::string("|\\:*?\"<>#%")) {
    EXPECT_FALSE(connection.valid_rename_name(concat("/a", refused, "/b"))) << refused;
  }
  EXPECT_EQ(connection.valid_upload_name("\t a:b|*<>?c #%\\\"é: "), "a bc #%\\\"é");
  EXPECT_EQ(connection.folded_name(" Été "), connection.folded_name("été"));
}

TEST_F(OneDrive, ReportsItsQuota) {
  const Usage unknown = {UINT64_MAX, UINT64_MAX};
  const std::pair<const char*, Usage> cases[] = {
      {R"({"quota":{"total":100,"remaining":40}})", {40, 100}},
      {R"({"quota":{"total":100,"remaining":0}})", {10'000'000'000, 10'000'000'000}},
      {R"({"quota":{"total":"100","remaining":40}})", unknown},
      {"<html>", unknown},
  };
  for (const auto& [reply, usage] : cases) {
    drive.reply_once("GET /v1.0/drive", 200, reply);
    EXPECT_EQ(backend.connection().usage(), usage) << reply;
  }
}

TEST_F(OneDrive, ReadsBothShapesOfRecord) {
  drive.reply_once("/children", 200, R"({"value":[
    {"id":"A1","name":"plain","size":12,"lastModifiedDateTime":"2017-05-04T10:20:30Z",
     "parentReference":{"id":"P1","driveId":"D1"}},
    {"id":"A2","name":".DS_Store"},
    {"id":"A3","name":"bare","size":"7","folder":null},
    {"id":"OUTER","name":"remote","size":1,"folder":{},"remoteItem":{"id":"R9","size":5,
     "parentReference":{"id":"P2","driveId":"D7"},
     "fileSystemInfo":{"lastModifiedDateTime":"2017-05-04T10:20:31Z"}}}]})");
  ASSERT_EQ(list(""), SUCCESS);
  std::vector<std::string> read;
  for (const RepoObject& e : entries) {
    read.push_back(concat(e.name, ",", e.id, ",", e.parent_id, ",", e.isdir, ",", e.size, ",",
                          e.mtime == now_seconds() ? 0 : e.mtime, ",", std::oct, e.permissions));
  }
  EXPECT_THAT(read, ElementsAre("plain,A1|D1,P1|D1,0,12,1493893230,755", "bare,A3,,1,0,0,755",
                                "remote,R9|D7,,0,5,1493893231,755",
                                "Shared with Me,sharedWithMe,,1,0,0,550"));

  // An id without a drive must not bring the root's entries.
  list("/bare");
  EXPECT_THAT(drive.requests("GET /v1.0/drive/items/A3/children"), SizeIs(1));
}

TEST_F(OneDrive, AListingThatBreaksOffOrCantBeReadFails) {
  for (const char* name : {"/a", "/b", "/c", "/d"}) drive.items()->put(name, "");
  drive.reply_once("/children", 429, "{}", 1);
  EXPECT_EQ(list(""), RATE_LIMITED);
  for (const char* reply :
       {"", "[]", "{}", R"({"value":{}})", R"({"value":[7]})", R"({"value":[{"id":"A"}]})",
        R"({"value":[{"id":"A","name":"a","parentReference":1}]})",
        R"({"value":[{"name":"a","remoteItem":1}]})", R"({"value":[],"@odata.nextLink":{}})"}) {
    drive.reply_once("/children", 200, reply, 1);
    EXPECT_EQ(list(""), GENERIC_ERROR) << reply;
  }
}

TEST_F(OneDrive, MovesWithinADriveAndNeverToAnother) {
  const std::string shared = drive.add_shared_folder("Team");
  backend.create({{"/d/", ""}, {"/d/f", "content"}});
  backend.names("");
  EXPECT_THAT(backend.names("/Shared with Me"), ElementsAre("Team/"));
  const auto move = [&](const std::string& from, const std::string& to) {
    const ConnectionResult result = backend.rename(from, to);
    EXPECT_EQ(result.error_code(), SUCCESS) << to;
    backend.remember(to, result.ro());
    return drive.requests("PATCH").back().body;
  };

  EXPECT_EQ(move("/d/f", "/d/g"), R"({"name":"g"})");
  EXPECT_EQ(move("/d/g", "/g"), R"({"name":"g","parentReference":{"id":"root"}})");
  const auto patches = drive.requests("PATCH").size();
  EXPECT_EQ(backend.rename("/g", "/Shared with Me/Team/g").error_code(), FORBIDDEN);
  EXPECT_EQ(drive.requests("PATCH").size(), patches);

  Connection& connection = backend.connection();
  const std::string file = backend.entry("/g").id;
  const std::string own_folder = backend.entry("/d").id;
  const std::string own_drive = own_folder.substr(own_folder.find('|') + 1);
  EXPECT_FALSE(connection.can_move(file, backend.entry("/Shared with Me/Team").id));
  for (const std::string& folder : {own_folder, std::string(), std::string("root"),
                                    "root|" + own_drive, std::string("root|_")}) {
    EXPECT_TRUE(connection.can_move(file, folder)) << folder;
  }
  EXPECT_EQ(drive.tree(), (Tree{{"/d/", ""}, {"/g", "content"}}));
}

TEST_F(OneDrive, AddressesTheAccountsOwnDriveAsTheServiceDocumentsIt) {
  backend.create({{"/d/", ""}, {"/f", "x"}, {"/d/g", std::string(4'000'000, 'g')}});
  EXPECT_EQ(backend.tree(),
            (Tree{{"/d/", ""}, {"/d/g", std::string(4'000'000, 'g')}, {"/f", "x"}}));
  for (const auto& request : drive.requests()) {
    EXPECT_THAT(request.path, Not(HasSubstr("/drives/_"))) << request.method << " " << request.path;
  }
  EXPECT_THAT(drive.requests("PUT /v1.0/drive/items/root/children/f/content"), SizeIs(1));
  // Ids stored by earlier versions name the own drive "_".
  RepoObject legacy = backend.entry("/d");
  legacy.id = legacy.id.substr(0, legacy.id.find('|')) + "|_";
  backend.remember("/d", legacy);
  EXPECT_THAT(backend.names("/d"), ElementsAre("g"));
}

TEST_F(OneDrive, AnEmptyItemIdSendsNothing) {
  const size_t before = drive.requests().size();
  for (const char* id : {"", "|drive-TOP"}) {
    RepoObject entry;
    entry.id = id;
    entry.size = 1;
    backend.remember("/f", entry);
    std::string bytes;
    EXPECT_EQ(backend.download("/f", 0, 1, bytes).error_code(), GENERIC_ERROR);
    EXPECT_EQ(backend.rename("/f", "/g").error_code(), GENERIC_ERROR);
    EXPECT_EQ(backend.unlink("/f").error_code(), GENERIC_ERROR);
  }
  EXPECT_THAT(drive.requests(), SizeIs(before));
}

TEST_F(OneDrive, ReadsFromTheListedAddressUntilItExpires) {
  drive.items()->put("/f", "content");
  EXPECT_EQ(backend.tree(), (Tree{{"/f", "content"}}));
  EXPECT_THAT(drive.requests("/content"), IsEmpty());

  drive.expire_addresses();
  const Milliseconds start = clock.elapsed();
  EXPECT_EQ(backend.read("/f"), "content");
  EXPECT_EQ(clock.elapsed() - start, 0s) << "the content endpoint is asked at once";
  const std::string expired = concat(OneDriveStandIn::SECRET, 0);
  const size_t tries = drive.requests(expired).size();
  EXPECT_EQ(backend.read("/f"), "content");
  EXPECT_THAT(drive.requests(expired), SizeIs(tries));
}

// The service names other hosts for content and for sessions, whose addresses authorise by
// themselves; a further page elsewhere would take the token with it.
TEST_F(OneDrive, TheTokenGoesOnlyToTheHostOfTheInterface) {
  const std::string own_host = drive.url().substr(drive.url().find("://") + 3);
  drive.items()->put("/f", "content");
  EXPECT_EQ(backend.tree(), (Tree{{"/f", "content"}}));
  drive.expire_addresses();
  EXPECT_EQ(backend.read("/f"), "content");
  EXPECT_EQ(backend.upload("/large", random_bytes(CHUNK + 1)).error_code(), SUCCESS);
  EXPECT_THAT(ranges(), SizeIs(2));

  drive.page_size = 1;
  EXPECT_EQ(list(""), SUCCESS);
  drive.pages_elsewhere = true;
  EXPECT_EQ(list(""), GENERIC_ERROR);
  EXPECT_THAT(drive.hosts_given_the_token(), ElementsAre(own_host));
  std::set<std::string> hosts;
  for (const auto& request : drive.requests()) hosts.insert(request.get_header_value("Host"));
  EXPECT_THAT(hosts, SizeIs(2));
}

TEST_F(OneDrive, LargeFilesGoUpInChunks) {
  const std::pair<size_t, std::vector<std::string>> cases[] = {
      {3'932'159, {}},
      {3'932'160, {"bytes 0-3932159/3932160"}},
      {CHUNK, {"bytes 0-7864319/7864320"}},
      {CHUNK + 1, {"bytes 0-7864319/7864321", "bytes 7864320-7864320/7864321"}},
  };
  const std::string bytes = random_bytes(CHUNK + 1);
  for (const auto& [size, expected] : cases) {
    const std::string content = bytes.substr(0, size);
    backend.remember("/a 100% #1?", RepoObject());
    ASSERT_EQ(backend.upload("/a 100% #1?", content).error_code(), SUCCESS) << size;
    EXPECT_EQ(ranges(), expected);
    EXPECT_TRUE(drive.tree() == (Tree{{"/a 100% #1", content}})) << size;
  }
}

TEST_F(OneDrive, AnEditReachesAFileThatFolderAndCleanedNameWouldMiss) {
  drive.items()->put("/f", "another file");
  drive.items()->put("/ f", "old");
  const std::string top = drive.items()->find(drive.add_shared_folder("Team"))->parent_id;
  const std::string gift = drive.items()->add_file(top, "gift", "old").id;
  backend.names("");
  backend.names("/Shared with Me");
  for (const std::string& content : {std::string("small"), std::string(CHUNK, 'x')}) {
    backend.create({{"/ f", content}, {"/Shared with Me/gift", content}});
    EXPECT_TRUE(drive.tree() == (Tree{{"/ f", content}, {"/f", "another file"}}));
    EXPECT_TRUE(drive.items()->find(gift)->content == content);
  }
}

TEST_F(OneDrive, AGrowingFileGoesUpUnderOneTotal) {
  const std::string content = random_bytes(CHUNK + 5000);
  const auto file = cache_file_with(content.substr(0, 1000));
  file->begin_streaming();
  std::jthread writer([&] {
    file->streambuffer_putn(content.data() + 1000, CHUNK);
    file->wait_until_drained();
    file->streambuffer_putn(content.data() + 1000 + CHUNK, 4000);
    file->set_donewriting(true);
  });
  EXPECT_EQ(backend.upload("/f", file).error_code(), SUCCESS);
  file->end_streaming(false);
  EXPECT_THAT(ranges(), ElementsAre("bytes 0-7864319/7869320", "bytes 7864320-7869319/7869320"));
  EXPECT_TRUE(drive.tree() == (Tree{{"/f", content}}));
}

TEST_F(OneDrive, EachChunkHasFiveAttempts) {
  const std::string content = random_bytes(CHUNK + 10);
  // The first chunk fails once, so the second's four failures would be too many in all.
  drive.reply_once(CHUNK_CALL, 200, R"({"id":"A","name":"stored too early"})");
  drive.reply_once(CHUNK_CALL, 202, R"({"expirationDateTime":"after the last byte"})", 1);
  drive.reply_once(CHUNK_CALL, 200, "<html>", 1);
  drive.reply_once(CHUNK_CALL, 500, "{}", 1);
  drive.reply_once(CHUNK_CALL, 416, "{}", 1);
  EXPECT_EQ(backend.upload("/f", content).error_code(), SUCCESS);
  EXPECT_THAT(ranges(), SizeIs(7));

  EXPECT_THAT(drive.requests("DELETE"), IsEmpty());

  for (int i = 0; i < 5; ++i) drive.reply_once(CHUNK_CALL, 409, "{}", 1);
  EXPECT_EQ(backend.upload("/f", std::string(CHUNK + 1, 'x')).error_code(), GENERIC_ERROR);
  EXPECT_THAT(ranges(), SizeIs(6));
  EXPECT_TRUE(drive.tree() == (Tree{{"/f", content}}));
  // The session that was given up is ended, by its own address.
  const auto ended = drive.requests("DELETE");
  ASSERT_THAT(ended, SizeIs(1));
  EXPECT_EQ(ended[0].path, drive.requests(CHUNK_CALL).back().path);
  EXPECT_FALSE(ended[0].has_header("Authorization"));
}

// A busy service judged nothing: the session waits as it is asked, and goes on where it was.
TEST_F(OneDrive, ABusyChunkIsSentAgainWhenTheServiceSaysAndCostsNoAttempt) {
  const std::string content = random_bytes(CHUNK + 10);
  for (int i = 0; i < 6; ++i) drive.reply_busy_once(CHUNK_CALL, 503, 3);
  const Milliseconds before = clock.elapsed();
  EXPECT_EQ(backend.upload("/f", content).error_code(), SUCCESS);
  EXPECT_TRUE(drive.tree() == (Tree{{"/f", content}}));
  EXPECT_THAT(drive.requests("DELETE"), IsEmpty());
  EXPECT_GE(clock.elapsed() - before, 18s);
}

TEST_F(OneDrive, ARefusedUploadIsNeverFinalAndAnOutageIsNoRefusal) {
  const std::pair<int, ConnectionResultErrorCode> cases[] = {
      {403, GENERIC_ERROR}, {409, GENERIC_ERROR}, {429, RATE_LIMITED}, {200, GENERIC_ERROR}};
  const std::string large(3'932'160, 'x');
  // What an earlier session might have left behind, by its name, is the user's own.
  drive.items()->put("/~temp_%41 f", "the user's");
  for (const auto& [status, code] : cases) {
    drive.reply_once("/content", status);
    EXPECT_EQ(backend.upload("/f", "small").error_code(), code) << status;
    drive.reply_once("createSession", status);
    EXPECT_EQ(backend.upload("/%41 f", large).error_code(), code) << status;
  }
  EXPECT_THAT(ranges(), IsEmpty());
  EXPECT_THAT(drive.requests("DELETE"), IsEmpty());
  EXPECT_THAT(drive.tree(), Contains(Pair("/~temp_%41 f", "the user's")));

  drive.go_down();
  EXPECT_EQ(backend.upload("/f", large).error_code(), NETWORK_ERROR);
}

TEST_F(OneDrive, TheRevisionsViewReadsEveryVersion) {
  for (int i = 0; i < 4; ++i) drive.items()->put("/d/a.txt", concat("text ", i), 1'493'893'350 + i);
  drive.items()->put("/.morrowlanes/f", "ordinary");
  EXPECT_THAT(backend.names(""), ElementsAre(".morrowlanes/", "d/"));

  mofs_v5 = false;
  EXPECT_THAT(backend.names(""), ElementsAre(".morrowlane/", ".morrowlanes/", "d/"));
  EXPECT_THAT(backend.names("/.morrowlanes"), ElementsAre("f"));
  EXPECT_THAT(backend.names("/.morrowlane"), ElementsAre(".morrowlanes/", "d/"));
  const std::string folder = "/.morrowlane/d/a.txt/";
  Tree versions = {{folder, ""}};
  for (int i = 0; i < 4; ++i) {
    versions[concat(folder, "a.txt2017-05-04T10-22-3", i, "Z")] = concat("text ", i);
  }
  EXPECT_EQ(backend.tree("/.morrowlane/d"), versions);

  const std::string second = folder + "a.txt2017-05-04T10-22-31Z";
  EXPECT_TRUE(backend.connection().in_revisions_view(second));
  EXPECT_EQ(backend.entry(second).permissions, 0555);
  EXPECT_THAT(backend.entry(second).id, Not(HasSubstr(OneDriveStandIn::SECRET)));
  drive.expire_addresses();
  EXPECT_EQ(backend.read(second), "text 1");
}

TEST_F(OneDrive, ListsAPageOfChanges) {
  drive.reply_once("/drive/root/oneDrive.delta", 200,
                   R"({"value":[{"id":"A","name":"a"}],"@odata.deltaLink":"https://next"})");
  std::string token = "T";
  static_cast<OneDriveConnection&>(backend.connection()).list_changes(entries, &token);
  EXPECT_EQ(drive.requests("delta").at(0).get_param_value("token"), "T");
  EXPECT_THAT(entries, ElementsAre(Field(&RepoObject::name, "a")));
  EXPECT_EQ(token, "https://next");

  for (const std::string& origin : {drive.elsewhere(), drive.url()}) {
    token = origin + "/v1.0/drive/root/oneDrive.delta?token=U";
    static_cast<OneDriveConnection&>(backend.connection()).list_changes(entries, &token);
  }
  EXPECT_THAT(drive.requests("delta"), SizeIs(2));
  EXPECT_EQ(drive.requests("delta").back().get_param_value("token"), "U");
  EXPECT_EQ(drive.requests("delta").back().get_header_value("Host"), drive.url().substr(7));
}

// In a process of its own, since the log can't be turned off again.
TEST(OneDriveLog, ShowsNoAddressThatAuthorises) {
  const auto log_of_transfers = [] {
    TestClock clock;
    OneDriveStandIn drive;
    const std::string shared = drive.add_shared_folder("Team");
    const std::string top = drive.items()->find(shared)->parent_id;
    drive.items()->add_file(top, "f", "content");
    BackendDriver backend(drive);

    dup2(STDERR_FILENO, STDOUT_FILENO);
    configure_logging();
    backend.names("");
    backend.names("/Shared with Me");
    drive.expire_addresses();
    backend.read("/Shared with Me/f");
    drive.reply_once(CHUNK_CALL, 500);
    backend.upload("/large", std::string(CHUNK, 'x'));
  };
  EXPECT_EXIT((log_of_transfers(), end_process(0)), ExitedWithCode(0),
              AllOf(HasSubstr("Setting download url to "), HasSubstr("downloading from http"),
                    Not(HasSubstr(OneDriveStandIn::SECRET))));
}

TEST_F(SharePoint, TheRootHoldsTheLibrariesOfEverySite) {
  drive.page_size = 1;
  drive.add_library("Archive");
  drive.add_library("Plans", "/Team Site", "R&D");
  const std::string notes = drive.add_library("Notes", "/Team Site", "R&D");
  drive.items()->add_file(notes, "f", "noted");
  mofs_v5 = false;

  const Milliseconds start = clock.elapsed();
  EXPECT_THAT(backend.names(""),
              ElementsAre("Archive/", "Documents/", "R&D - Notes/", "R&D - Plans/"));
  EXPECT_EQ(clock.elapsed() - start, 2s);
  EXPECT_EQ(backend.tree("/R&D - Notes"), (Tree{{"/R&D - Notes/f", "noted"}}));

  // Each library is a drive of its own, and nothing moves between drives.
  EXPECT_FALSE(backend.connection().can_move(backend.entry("/R&D - Notes/f").id,
                                             backend.entry("/Documents").id));
  EXPECT_EQ(backend.rename("/R&D - Notes/f", "/Documents/f").error_code(), FORBIDDEN);
  EXPECT_EQ(drive.tree(), Tree());
  EXPECT_EQ(backend.tree("/R&D - Notes"), (Tree{{"/R&D - Notes/f", "noted"}}));
}

TEST_F(SharePoint, NothingIsStoredAmongTheLibraries) {
  drive.items()->put("/f", "in the first library");
  const Tree before = drive.tree();
  backend.tree();
  EXPECT_EQ(backend.upload("/f", "new").error_code(), FORBIDDEN);
  EXPECT_EQ(backend.mkdir("/d").error_code(), FORBIDDEN);
  EXPECT_EQ(backend.rename("/Documents/f", "/g").error_code(), FORBIDDEN);
  EXPECT_EQ(drive.tree(), before);
}

// A listing that fails leaves the volume as it was; one that succeeds drops what it left out.
TEST_F(SharePoint, ARefusedSiteIsLeftOutButOneThatCantBeReachedOrReadFailsTheListing) {
  drive.add_library("Plans", "/a", "A");
  drive.add_library("Notes", "/b", "B");
  const struct {
    const char* call;
    int status;
    const char* body;
    ConnectionResultErrorCode code;
    size_t libraries = 0;
  } cases[] = {
      {"GET /a/", 403, "{}", SUCCESS, 2},
      {"GET /a/", 200, "{}", SUCCESS, 2},
      {"webinfos", 403, "{}", SUCCESS, 1},
      {"webinfos", 200, "<feed/>", SUCCESS, 1},
      {"GET /a/", 500, "{}", SERVER_ERROR},
      {"GET /b/", 429, "{}", RATE_LIMITED},
      {"webinfos", 500, "{}", SERVER_ERROR},
      {"v2.0/drives", 403, "{}", FORBIDDEN},
      {"v2.0/drives", 200, "{}", GENERIC_ERROR},
      {"GET /a/", 200, "<html>", GENERIC_ERROR},
      {"GET /b/", 200, R"({"value":{}})", GENERIC_ERROR},
      {"webinfos", 200, "{}", GENERIC_ERROR},
      {"webinfos", 200, "<error/>", GENERIC_ERROR},
      {"webinfos", 200, "<feed><entry>", GENERIC_ERROR},
  };
  for (const auto& [call, status, body, code, libraries] : cases) {
    drive.reply_once(call, status, body);
    EXPECT_EQ(list(""), code) << call << status << body;
    if (code == SUCCESS) {
      EXPECT_THAT(entries, SizeIs(libraries)) << call << status << body;
    }
  }
}

TEST_F(SharePoint, ARemoteRootListsItsOwnEntriesAlsoByItsId) {
  drive.items()->put("/d/f", "");
  BackendDriver rooted(drive.options_rooted_at("/d"), drive.answers());
  Connection& connection = rooted.connection();
  EXPECT_EQ(connection.listdir("", connection.root_object_id(), entries).error_code(), SUCCESS);
  EXPECT_THAT(entries, ElementsAre(Field(&RepoObject::name, "f")));
}

}  // namespace
