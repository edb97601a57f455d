#include <thread>

#include "backends/cloud_drives/dropbox_connection.h"
#include "core/log.h"
#include "core/process.h"
#include "store/cache_fd.h"
#include "support/cloud_drives/dropbox_stand_in.h"
#include "support/connection_contract.h"
#include "support/eventually.h"

using testing::ElementsAre;
using testing::IsEmpty;

INSTANTIATE_TEST_SUITE_P(Dropbox, ConnectionContract, contract_row<DropboxStandIn>());

namespace {

constexpr size_t CHUNK = DropboxConnection::CHUNK_SIZE;
constexpr char ARGUMENTS[] = "Dropbox-API-Arg";

// A pattern whose length does not divide a chunk's, so that a misplaced chunk shows.
std::string large_content(size_t size) {
  std::string content = random_bytes(99'991);
  while (content.size() < size) content += content;
  content.resize(size);
  return content;
}

class Dropbox : public testing::Test {
 protected:
  // Without printing megabytes when it does not.
  bool holds(const std::string& path, const std::string& content) {
    const auto items = drive.items();
    return items->at_path(path) && items->at_path(path)->content == content;
  }

  TestClock clock;
  DropboxStandIn drive;
  BackendDriver backend{drive};
};

}  // namespace

TEST_F(Dropbox, SendsASmallFileAtOnceWithItsArgumentsInPrintableAscii) {
  backend.create({{"/é\x7f🙂", "small"}});
  const auto upload = drive.requests("/2/files/upload").at(0);
  EXPECT_EQ(upload.get_header_value(ARGUMENTS),
            R"({"client_modified":"2020-09-13T12:26:40Z","mode":"overwrite",)"
            R"("path":"/\u00e9\u007f\ud83d\ude42"})");
  EXPECT_EQ(upload.get_header_value("Content-Length"), "5");
  EXPECT_THAT(backend.names(""), ElementsAre("é\x7f🙂"));
  EXPECT_EQ(backend.entry("/é\x7f🙂").mtime, 1'600'000'000);
  EXPECT_EQ(backend.upload("/not UTF-8 \xff", "x").error_code(), GENERIC_ERROR);
}

TEST_F(Dropbox, ReadsAFileByItsIdWithAnEmptyBody) {
  drive.items()->put("/f", "content");
  EXPECT_EQ(backend.tree(), (Tree{{"/f", "content"}}));
  const auto download = drive.requests("/2/files/download").at(0);
  EXPECT_EQ(download.get_header_value(ARGUMENTS),
            concat(R"({"path":")", drive.items()->at_path("/f")->id, R"("})"));
  EXPECT_EQ(download.get_header_value("Content-Length"), "0");
}

TEST_F(Dropbox, LockFileNamesAreStoredInAnotherForm) {
  backend.create({{"/~$d/", ""}, {"/~$d/~$a", "lock"}, {"/~$gone", ""}});
  EXPECT_EQ(backend.rename("/~$d/~$a", "/~$d/b~$").error_code(), SUCCESS);
  EXPECT_EQ(backend.read("/~$d/b~$"), "lock");
  EXPECT_EQ(backend.unlink("/~$gone").error_code(), SUCCESS);
  EXPECT_EQ(drive.tree(), (Tree{{"/~!d/", ""}, {"/~!d/b~!", "lock"}}));
  EXPECT_EQ(backend.tree(), (Tree{{"/~$d/", ""}, {"/~$d/b~$", "lock"}}));
  EXPECT_EQ(backend.connection().folded_name("~$A"), backend.connection().folded_name("~!a"));
}

TEST_F(Dropbox, SendsALargeFileInChunksAndCommitsItBelowTheRemoteRoot) {
  drive.items()->make_folders("/Work");
  BackendDriver rooted(drive.options_rooted_at("/Work/"), drive.answers());
  const std::string content = large_content(2 * CHUNK);
  ASSERT_EQ(rooted.upload("/~$big", content).error_code(), SUCCESS);
  EXPECT_TRUE(holds("/Work/~!big", content));

  const auto calls = drive.requests("/upload");
  ASSERT_EQ(calls.size(), 3u) << "no empty chunk follows the last full one";
  EXPECT_EQ(calls[0].get_header_value(ARGUMENTS), "{}");
  EXPECT_EQ(calls[0].get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(calls[1].get_header_value(ARGUMENTS), R"({"offset":50000000,"session_id":"session1"})");
  EXPECT_EQ(calls[2].get_header_value(ARGUMENTS),
            R"({"commit":{"client_modified":"2020-09-13T12:26:40Z","mode":"overwrite",)"
            R"("path":"/Work/~!big"},"cursor":{"offset":100000000,"session_id":"session1"}})");
  EXPECT_THAT(calls[2].body, IsEmpty());
}

TEST_F(Dropbox, ASessionThatCaughtUpWithTheWriterWaitsForIt) {
  const std::string content = large_content(CHUNK);
  const auto file = cache_file_with(content);
  file->begin_streaming();
  std::atomic<bool> ended = false;
  std::jthread uploader([&] {
    EXPECT_EQ(backend.upload("/growing", file).error_code(), SUCCESS);
    ended = true;
  });
  EXPECT_TRUE(eventually([&] { return ended || drive.sessions_started() == 1; }));
  EXPECT_FALSE(eventually([&] { return ended.load(); }, 1s));
  file->streambuffer_putn("tail", 4);
  file->set_donewriting(true);
  uploader.join();
  EXPECT_TRUE(holds("/growing", content + "tail"));
}

TEST_F(Dropbox, AFailedSessionCommitsNothingAndKeepsTheKindOfFailure) {
  backend.create({{"/big", "old"}});
  const auto file = cache_file_with(large_content(CHUNK + 1));
  const std::tuple<const char*, int, const char*, ConnectionResultErrorCode> failures[] = {
      {"/start", 200, "{}", GENERIC_ERROR},
      {"/append", 429, "{}", RATE_LIMITED},
      {"/append", 200, "<html>", GENERIC_ERROR},
      {"/finish", 409, R"({"error_summary":"lookup_failed/not_found/"})", GENERIC_ERROR},
  };
  for (const auto& [call, status, body, code] : failures) {
    drive.reply_once(call, status, body);
    EXPECT_EQ(backend.upload("/big", file).error_code(), code) << call << " " << body;
    EXPECT_TRUE(holds("/big", "old"));
  }
}

TEST_F(Dropbox, TellsItsRefusalsApart) {
  backend.create({{"/d/", ""}, {"/f", "x"}});
  EXPECT_EQ(backend.mkdir("/D").error_code(), CONFLICT);
  EXPECT_EQ(backend.rename("/f", "/d").error_code(), CONFLICT);
  EXPECT_EQ(backend.upload("/d", "x").error_code(), GENERIC_ERROR);
  std::vector<RepoObject> entries;
  EXPECT_EQ(backend.list("/missing", entries).error_code(), NOT_FOUND);
  drive.reply_once("/delete", 409, R"({"error_summary":"too_many_write_operations/."})");
  EXPECT_EQ(backend.unlink("/f").error_code(), RATE_LIMITED);
  drive.reply_once("/upload", 401);
  EXPECT_TRUE(backend.upload("/f", "y").unauthorized());
}

TEST_F(Dropbox, AListingWithABadPageFailsAndAddsNothing) {
  for (const char* name : {"/1", "/2", "/3", "/4"}) drive.items()->put(name, "");
  const std::tuple<int, const char*, ConnectionResultErrorCode> pages[] = {
      {500, "{}", SERVER_ERROR},
      {200, "<html>", GENERIC_ERROR},
      {200, R"({"entries":[],"has_more":false,"error":"reset"})", GENERIC_ERROR},
      {200, R"({"entries":[],"has_more":true})", GENERIC_ERROR},
      {200, R"({"entries":[]})", GENERIC_ERROR},
      {200, R"({"entries":[{"size":1}],"has_more":false})", GENERIC_ERROR},
      {200, R"({"entries":[{"name":"x","size":[]}],"has_more":false})", GENERIC_ERROR},
  };
  for (const auto& [status, body, code] : pages) {
    drive.reply_once("/continue", status, body);
    std::vector<RepoObject> entries;
    EXPECT_EQ(backend.list("", entries).error_code(), code) << body;
    EXPECT_THAT(entries, IsEmpty()) << body;
  }
}

TEST_F(Dropbox, EachRevisionReadsItsOwnContent) {
  mofs_v5 = false;
  for (const char* content : {"first", "the second", "third"}) {
    drive.items()->put("/Docs/a:b.txt", content);
  }
  EXPECT_THAT(backend.names(""), ElementsAre(".morrowlane/", "Docs/"));
  EXPECT_EQ(backend.tree("/.morrowlane"),
            (Tree{{"/.morrowlane/Docs/", ""},
                  {"/.morrowlane/Docs/a:b.txt/", ""},
                  {"/.morrowlane/Docs/a:b.txt/a:b.txt", "third"},
                  {"/.morrowlane/Docs/a:b.txt/a-b.txt 1", "the second"},
                  {"/.morrowlane/Docs/a:b.txt/a-b.txt 2", "first"}}));
  EXPECT_TRUE(backend.connection().in_revisions_view("/.morrowlane"));

  BackendDriver rooted(drive.options_rooted_at("/Docs"), drive.answers());
  EXPECT_THAT(rooted.names(""), ElementsAre("a:b.txt"));
  EXPECT_FALSE(rooted.connection().in_revisions_view("/.morrowlane"));
}

TEST_F(Dropbox, ReportsTheQuota) {
  EXPECT_EQ(backend.connection().usage(), Usage(750'000'000, 1'000'000'000));
  drive.used = drive.quota + 1;
  EXPECT_EQ(backend.connection().usage(), Usage(1'000'000'000, 1'000'000'000));
  drive.reply_once("/get_space_usage", 200, R"({"used":1})");
  EXPECT_EQ(backend.connection().usage(), Usage(0, 0));
}

TEST_F(Dropbox, ARemoteRootThatIsNoFolderEndsTheStart) {
  drive.items()->put("/file", "");
  for (const char* root : {"/missing", "/file", "/file/below"}) {
    EXPECT_EXIT(BackendDriver(drive.options_rooted_at(root), drive.answers()),
                testing::ExitedWithCode(0), "")
        << root;
  }
  drive.items()->put("/Work/a", "");
  EXPECT_THAT(BackendDriver(drive.options_rooted_at("/WORK"), drive.answers()).names(""),
              ElementsAre("a"));
}
