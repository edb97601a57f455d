#include <future>

#include "backends/servers/ftp_entries.h"
#include "core/log.h"
#include "store/cache_fd.h"
#include "store/change_sender.h"
#include "support/connection_contract.h"
#include "support/eventually.h"
#include "support/servers/ftp_account.h"

using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace fs = std::filesystem;

INSTANTIATE_TEST_SUITE_P(FTP, ConnectionContract, contract_row<FTPAccount>());
INSTANTIATE_TEST_SUITE_P(FTPS, ConnectionContract, contract_row<FTPSAccount>());

namespace {

std::vector<std::string> described(const std::vector<RepoObject>& entries) {
  std::vector<std::string> lines;
  for (const RepoObject& entry : entries) {
    lines.push_back(concat(entry.name, entry.isdir ? "/" : "", "|", entry.size, "|", entry.mtime));
  }
  return lines;
}

TEST(FTPEntries, ReadsMlsdInAnyLetterCase) {
  std::vector<RepoObject> entries;
  read_mlsd_reply(
      "type=cdir; /home\nType=PDir; ..\ntype=OS.unix=slink:/x; link\n\nno-name\ntype=file; \n"
      "Type=DIR;Modify=20230515123000.123; My Folder\r\n"
      "size=5000000000;modify=20390101000000;  a;type=dir; b\n"
      "type=file;size=-1;modify=2023; odd\n"
      " no facts",
      entries);
  EXPECT_THAT(described(entries),
              ElementsAre("My Folder/|0|1684153800", " a;type=dir; b|5000000000|2177452800",
                          "odd|0|0", "no facts|0|0"));
}

TEST(FTPEntries, DropsTheDotsAndTheSummaryFromAList) {
  std::vector<RepoObject> entries;
  read_list_reply(
      "total 12\n"
      "drwxr-xr-x 2 u g 4096 May 15  2023 .\n"
      "drwxr-xr-x 2 u g 4096 May 15  2023 ..\n"
      "-rw-r--r-- 1 u g   12 May 15  2023 .profile\r\n"
      "lrwxrwxrwx 1 u g    4 May 15  2023 link -> /tmp\n",
      entries);
  EXPECT_THAT(described(entries), ElementsAre(".profile|12|1684108800", "link/|4|1684108800"));
}

template <typename Account>
struct EitherServer : testing::Test {
  Account account;
  BackendDriver backend{account};
};
using Accounts = testing::Types<FTPAccount, FTPSAccount>;
TYPED_TEST_SUITE(EitherServer, Accounts);

TYPED_TEST(EitherServer, ARefusalIsNeitherAnOutageNorAMissingSource) {
  BackendDriver& backend = this->backend;
  const Tree tree = {{"/d/", ""}, {"/d/f", "x"}};
  backend.create(tree);
  EXPECT_EQ(backend.unlink("/d").error_code(), GENERIC_ERROR);
  EXPECT_EQ(backend.mkdir("/d").error_code(), GENERIC_ERROR);
  EXPECT_EQ(backend.rename("/d/f", "/nowhere/f").error_code(), GENERIC_ERROR);
  EXPECT_EQ(backend.upload("/nowhere/f", "x").error_code(), GENERIC_ERROR);
  std::string bytes;
  EXPECT_THAT(backend.download("/nowhere/f", 0, 1, bytes).error_code(),
              Not(testing::AnyOf(SUCCESS, NETWORK_ERROR)));
  EXPECT_EQ(backend.unlink("/nowhere/f").error_code(), NOT_FOUND);
  EXPECT_EQ(this->account.tree(), tree);
}

TYPED_TEST(EitherServer, APathNeverLeadsToTheFolderThatOnceHadIt) {
  BackendDriver& backend = this->backend;
  const std::string folder = this->account.data_folder();
  backend.create({{"/d/", ""}, {"/d/old", "x"}});
  EXPECT_THAT(backend.names("/d"), ElementsAre("old"));

  fs::rename(folder + "/d", folder + "/moved");
  std::vector<RepoObject> entries;
  EXPECT_EQ(backend.list("/d", entries).error_code(), NOT_FOUND);

  fs::create_directory(folder + "/d");
  EXPECT_THAT(backend.names("/d"), IsEmpty());
  fs::rename(folder + "/d", folder + "/moved again");
  fs::create_directory(folder + "/d");
  backend.create({{"/d/new", "y"}});
  EXPECT_EQ(read_tree(folder + "/d"), (Tree{{"/new", "y"}}));
}

TYPED_TEST(EitherServer, ATildeIsANameLikeAnyOther) {
  const Tree tree = {{"/~/", ""}, {"/~/f", "x"}};
  this->backend.create(tree);
  EXPECT_EQ(this->account.tree(), tree);
  EXPECT_EQ(this->backend.tree(), tree);
}

TYPED_TEST(EitherServer, ADownloadNamesTheVersionThatItRead) {
  expect_versions_told_apart(this->account, this->backend);
}

// The server's file stays as it was until the new one has arrived whole.
TYPED_TEST(EitherServer, AnUploadThatBreaksOffLeavesTheServerAsItWas) {
  const Tree before = {{"/old", "x"}};
  this->backend.create(before);
  for (const char* path : {"/new", "/old"}) {
    const auto damaged = cache_file_with(random_bytes(500'000));
    damaged->set_size(500'001);
    EXPECT_EQ(this->backend.upload(path, damaged).error_code(), GENERIC_ERROR);
  }
  EXPECT_TRUE(this->account.tree() == before);

  // A line lost midway.
  const auto growing = cache_file_with(random_bytes(1'000'000));
  growing->begin_streaming();
  auto upload =
      std::async(std::launch::async, [&] { return this->backend.upload("/old", growing); });
  ASSERT_TRUE(eventually([&] { return growing->upload_position() == 1'000'000; }));
  this->account.go_down();
  growing->set_donewriting(true);
  EXPECT_EQ(upload.get().error_code(), NETWORK_ERROR);
  this->account.come_back();
  EXPECT_EQ(read_file(this->account.data_folder() + "/old"), "x");
  // What arrived of it goes with the next upload.
  this->backend.create({{"/old", "again"}});
  EXPECT_EQ(this->account.tree(), (Tree{{"/old", "again"}}));
}

// Where RNTO refuses a name that is taken, the old file makes way once the new one is whole.
TEST(FTP, ReplacesAFileWhereNothingIsRenamedOverAFile) {
  FTPAccount account(0, FTPAccount::REFUSES_TAKEN_NAMES);
  BackendDriver backend(account);
  backend.create({{"/f", "old"}, {"/d/", ""}});
  EXPECT_EQ(backend.upload("/f", "new").error_code(), SUCCESS);
  EXPECT_EQ(backend.upload("/d", "new").error_code(), GENERIC_ERROR);
  EXPECT_EQ(account.tree(), (Tree{{"/d/", ""}, {"/f", "new"}}));
  EXPECT_EQ(backend.rename("/f", "/d").error_code(), GENERIC_ERROR);
}

// The old file makes way only for a new one that is still there: another client may have taken it.
TEST(FTP, TheOldFileMakesWayOnlyForANewOneThatIsThere) {
  FTPAccount account(100'000, FTPAccount::REFUSES_TAKEN_NAMES);
  BackendDriver backend(account);
  backend.create({{"/f", "old"}});
  const std::string partial = account.data_folder() + "/f.mofs-part";
  auto upload =
      std::async(std::launch::async, [&] { return backend.upload("/f", random_bytes(300'000)); });
  ASSERT_TRUE(eventually([&] { return fs::exists(partial); }));
  fs::remove(partial);
  EXPECT_EQ(upload.get().error_code(), GENERIC_ERROR);
  EXPECT_EQ(account.tree(), (Tree{{"/f", "old"}}));
}

// A busy server has not said that it renames nothing over a file, so its file stays until the
// rename is taken.
TEST(FTP, ABusyRenameOfAnUploadLeavesTheServersFile) {
  for (const FTPAccount::Rename rename :
       {FTPAccount::RENAMES_OVER_FILES, FTPAccount::REFUSES_TAKEN_NAMES}) {
    for (const char* busy : {"RNFR", "RNTO"}) {
      SCOPED_TRACE(concat(rename, " ", busy));
      FTPAccount account(0, rename);
      BackendDriver backend(account);
      backend.create({{"/f", "old"}});
      account.set_busy_commands(busy);
      EXPECT_EQ(backend.upload("/f", "new").error_code(), RATE_LIMITED);
      EXPECT_EQ(account.tree(), (Tree{{"/f", "old"}}));
      account.set_busy(false);
      EXPECT_EQ(backend.upload("/f", "new").error_code(), SUCCESS);
      EXPECT_EQ(account.tree(), (Tree{{"/f", "new"}}));
    }
  }
}

// What such a name would make could be neither listed nor written into.
TEST(FTP, ANameWithAControlCharacterIsRefused) {
  FTPAccount account;
  BackendDriver backend(account);
  const Tree tree = {{"/victim", "x"}, {"/d/", ""}};
  backend.create(tree);
  for (const std::string path : {"/a\r\nDELE victim", "/a\tb", "/a\x01", "/d/\x1f"}) {
    const ConnectionResult results[] = {backend.mkdir(path), backend.upload(path, "x"),
                                        backend.rename("/victim", path), backend.unlink(path)};
    for (const ConnectionResult& result : results) EXPECT_EQ(result.error_code(), GENERIC_ERROR);
  }
  EXPECT_EQ(account.tree(), tree);
  EXPECT_THAT(account.commands(), Not(HasSubstr("DELE")));
}

// RFC 959 calls its 4xx replies transient: the command may succeed later, so they are no refusal.
TEST(FTP, ATransientReplyMeansBusy) {
  TestClock clock;  // for the pauses of the read
  FTPAccount account;
  BackendDriver backend(account);
  const Tree tree = {{"/d/", ""}, {"/d/f", "x"}};
  backend.create(tree);
  account.set_busy_commands("MKD RNFR DELE RMD STOR RETR MLSD");
  std::string bytes;
  std::vector<RepoObject> entries;
  const ConnectionResult results[] = {backend.mkdir("/e"),
                                      backend.rename("/d/f", "/g"),
                                      backend.unlink("/d/f"),
                                      backend.upload("/n", "x"),
                                      backend.download("/d/f", 0, 1, bytes),
                                      backend.list("/d", entries)};
  for (const ConnectionResult& result : results) {
    EXPECT_EQ(result.error_code(), RATE_LIMITED) << &result - results;
  }
  EXPECT_THAT(account.commands(), Not(HasSubstr("LIST")));

  account.set_busy(false);
  backend.create({{"/e/", ""}});
  EXPECT_EQ(backend.rename("/d/f", "/g").error_code(), SUCCESS);
  EXPECT_EQ(account.tree(), (Tree{{"/d/", ""}, {"/e/", ""}, {"/g", "x"}}));
}

TEST(FTP, KeepsToMlsdAfterAnOutageOrAMissingFolder) {
  FTPAccount account;
  account.go_down();
  BackendDriver backend(account);
  std::vector<RepoObject> entries;
  EXPECT_EQ(backend.list("", entries).error_code(), NETWORK_ERROR);
  account.come_back();
  EXPECT_EQ(backend.list("/missing", entries).error_code(), NOT_FOUND);
  EXPECT_THAT(backend.names(""), IsEmpty());
  EXPECT_THAT(account.commands(), Not(HasSubstr("LIST")));
}

// As after each upload: a folder of thousands of files would otherwise be listed for each.
TEST(FTP, LooksUpOneFileWithoutListingItsFolder) {
  FTPAccount account;
  BackendDriver backend(account);
  backend.create({{"/d/", ""}, {"/d/f", "content"}, {"/d/g", "more"}});
  EXPECT_THAT(backend.names("/d"), ElementsAre("f", "g"));
  const size_t before = account.commands().size();
  const ConnectionResult found =
      look_up(backend.connection(), backend.volume_path("/d/f"), backend.entry("/d").id);
  ASSERT_EQ(found.error_code(), SUCCESS);
  EXPECT_EQ(found.ro().name, "f");
  EXPECT_EQ(found.ro().size, 7);
  const std::string commands = account.commands().substr(before);
  EXPECT_THAT(commands, AllOf(HasSubstr("MDTM"), Not(HasSubstr("MLSD")), Not(HasSubstr("LIST"))));
}

// Transfers reuse their handles, with the control connections that these keep: a refusal must
// still be told from an outage once they have talked to more servers than a handle keeps.
TEST(FTP, TellsARefusalFromAnOutageAfterTalkingToOtherServers) {
  FTPAccount others[4];
  for (FTPAccount& other : others) EXPECT_THAT(BackendDriver(other).names(""), IsEmpty());
  FTPAccount account;
  BackendDriver backend(account);
  std::vector<RepoObject> entries;
  EXPECT_EQ(backend.list("/missing", entries).error_code(), NOT_FOUND);
  // Without MLSD, only the refusal brings on LIST.
  FTPSAccount list_only;
  EXPECT_THAT(BackendDriver(list_only).names(""), IsEmpty());
}

TEST(FTP, UploadsArriveWholeOverTls13) {
  FTPSAccount account(FTPSAccount::ONLY_VERSION_1_3);
  BackendDriver backend(account);
  Tree tree;
  for (int i = 0; i < 10; ++i) tree[concat("/f", i)] = random_bytes(300'000, i);
  backend.create(tree);
  EXPECT_TRUE(account.tree() == tree);
  EXPECT_TRUE(backend.tree() == tree);
}

TEST(FTP, TwoSlashesMakeTheRemoteRootAbsolute) {
  FTPSAccount account;
  fs::create_directory(account.data_folder() + "/top");
  Options options = account.options();
  options["remotePath"] = "/" + account.data_folder() + "/top/";
  BackendDriver backend(options, account.answers());
  const Tree tree = {{"/d/", ""}, {"/d/f", "x"}};
  backend.create(tree);
  EXPECT_EQ(backend.tree(), tree);
  EXPECT_EQ(read_tree(account.data_folder() + "/top"), tree);
}

}  // namespace
