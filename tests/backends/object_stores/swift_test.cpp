#include <httplib.h>

#include "backends/object_stores/swift_connection.h"
#include "core/text.h"
#include "store/cache_fd.h"
#include "support/connection_contract.h"
#include "support/object_stores/swift_account.h"

using testing::Contains;
using testing::IsSupersetOf;

INSTANTIATE_TEST_SUITE_P(Swift, ConnectionContract, contract_row<SwiftAccount>());

namespace {

class Swift : public testing::Test {
 protected:
  TestClock clock;
  SwiftAccount account;
};

// A store that gives the replies of a script, for what the real one can't be made to say.
class ScriptedSwift : public testing::Test {
 protected:
  struct Reply {
    int status;
    std::string body{};
  };

  void script(std::deque<Reply> replies) {
    std::lock_guard lock(mutex);
    pending = std::move(replies);
  }

  TestClock clock;
  std::mutex mutex;
  std::deque<Reply> pending;
  LoopbackServer store{[this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex);
    if (pending.empty()) throw std::runtime_error("A request too many");
    response.status = pending.front().status;
    response.body = pending.front().body;
    pending.pop_front();
  }};
  LoopbackServer identity{swift_identity(store.url(), "token")};
  BackendDriver backend{swift_options(identity), {SwiftServer::KEY}};
};

}  // namespace

TEST_F(Swift, ListsEveryContainerAndOneWithAnOddName) {
  std::vector<std::string> containers = {"odd #1?/"};
  account.swift.put("/odd #1?");
  account.swift.put("/odd #1?/f", "content");
  for (int i = 0; i < SwiftServer::PAGE_SIZE; ++i) {
    containers.push_back(account.swift.make_container() + "/");
  }
  BackendDriver backend(account.options(), account.answers());
  EXPECT_THAT(backend.names(""), IsSupersetOf(containers));
  EXPECT_EQ(backend.tree("/odd #1?"), (Tree{{"/odd #1?/f", "content"}}));
}

TEST_F(Swift, ShowsTheFoldersOfOtherSoftwareOnceEach) {
  Tree expected = {{"/slashed/", ""}};
  account.swift.put(account.folder() + "/slashed/");
  // Enough of them that a page ends with a prefix.
  for (int i = 0; i <= SwiftServer::PAGE_SIZE; ++i) {
    const std::string folder = "/unmarked " + std::to_string(i) + "/";
    account.swift.put(account.folder() + folder + "f", "content");
    expected.insert({{folder, ""}, {folder + "f", "content"}});
  }
  EXPECT_EQ(BackendDriver(account).tree(), expected);
}

TEST_F(Swift, RenamesAndDeletesFoldersWhoseMarkerEndsWithASlash) {
  for (const char* marker : {"/a/", "/b/"}) account.swift.put(account.folder() + marker);
  BackendDriver backend(account);
  backend.names("");
  EXPECT_EQ(backend.rename("/a", "/c").error_code(), SUCCESS);
  EXPECT_EQ(backend.unlink("/b").error_code(), SUCCESS);
  EXPECT_EQ(backend.tree(), (Tree{{"/c/", ""}}));
}

TEST_F(Swift, RenameKeepsTheMediaTypeAndIsNotOfferedForFolders) {
  account.swift.put(account.folder() + "/a", "content", {{"Content-Type", "image/png"}});
  BackendDriver backend(account);
  ASSERT_EQ(backend.rename("/a", "/b").error_code(), SUCCESS);
  EXPECT_EQ(account.content_type("/b"), "image/png");
  EXPECT_FALSE(backend.connection().can_rename_dir());
}

TEST_F(Swift, CloudFilesRootTakesContainersButNoFiles) {
  Options options = account.options();
  options["type"] = "cloudfiles";
  options["host"] = ReplaceString(options["host"], "/v2.0", "/rackspacecloud.com/v2.0");
  BackendDriver backend(options, account.answers());
  backend.create({{"/made/", ""}, {"/made/f", "only copy"}});

  EXPECT_EQ(backend.upload("/loose", "content").error_code(), FORBIDDEN);
  EXPECT_EQ(backend.rename("/made/f", "/loose").error_code(), FORBIDDEN);
  EXPECT_EQ(backend.unlink("/made").error_code(), CONFLICT);
  EXPECT_EQ(account.swift.objects("made"), (Tree{{"/f", "only copy"}}));
  EXPECT_THAT(backend.names(""), testing::Not(Contains("loose/")));
}

TEST_F(Swift, HubicWorksInItsDefaultContainerWhateverTheRemotePath) {
  account.swift.put("/default");
  Options options = account.hubic_options();
  options["remotePath"] = account.folder();
  BackendDriver backend(options, account.answers());
  backend.create({{"/d/", ""}, {"/f", "content"}});
  ASSERT_EQ(backend.rename("/f", "/d/g").error_code(), SUCCESS);

  EXPECT_EQ(account.swift.objects("default"), (Tree{{"/d", ""}, {"/d/g", "content"}}));
  EXPECT_EQ(backend.tree(), (Tree{{"/d/", ""}, {"/d/g", "content"}}));
}

TEST_F(Swift, OnlyThePathOfTheIdentityAddressSelectsVersion1) {
  Options options = account.options();
  const std::string host = options["host"];
  const std::pair<std::string, bool> cases[] = {
      {ReplaceString(host, "//", "//1.0@"), true},
      {ReplaceString(host, "/v2.0", "/v1.0/v2.0"), false},
  };
  for (const auto& [address, connects] : cases) {
    TestHost test_host(account.answers());
    SwiftConnection connection;
    connection.options = options;
    connection.options["host"] = address;
    connection.finish_setup();
    // Nothing has signed in yet, as with the option "deferAuthorization".
    EXPECT_EQ(connection.mkdir("d", account.folder(), 0).success(), connects) << address;
  }
}

TEST_F(ScriptedSwift, ListingSucceedsOnlyWhenItReachesItsEnd) {
  const Reply page = {200, R"([{"name":"a.jpg","bytes":12,"content_type":"image/jpeg",
                                "last_modified":"2014-01-02T03:04:05.678900"}])"};
  const std::pair<Reply, ConnectionResultErrorCode> second_pages[] = {
      {{500}, SERVER_ERROR},
      {page, GENERIC_ERROR},
      {{200, "<html>"}, GENERIC_ERROR},
      {{200, "{}"}, GENERIC_ERROR},
      {{200, R"([{"name":"b"}])"}, GENERIC_ERROR},
      {{200, "[7]"}, GENERIC_ERROR},
      {{204}, SUCCESS},
  };
  for (const auto& [second, code] : second_pages) {
    script({page, second});
    std::vector<RepoObject> entries;
    EXPECT_EQ(backend.list("/c", entries).error_code(), code) << second.body;
  }
  EXPECT_EQ(store.requests().back().target, "/c?delimiter=/&format=json&marker=a.jpg");
  EXPECT_EQ(backend.entry("/c/a.jpg").mtime, 1'388'631'845);
}

TEST_F(ScriptedSwift, RenameIsDoneOnlyWhenTheSourceIsGone) {
  script({{201}, {500}, {201}, {404}});
  EXPECT_EQ(backend.rename("/c/a", "/c/b").error_code(), SERVER_ERROR);
  EXPECT_EQ(backend.rename("/c/a", "/c/b").error_code(), SUCCESS);
}

TEST_F(ScriptedSwift, FileOverTheSizeLimitIsNotSent) {
  const auto file = cache_file_with("");
  file->set_size(5'000'000'000);
  EXPECT_EQ(backend.upload("/c/huge", file).error_code(), GENERIC_ERROR);
  EXPECT_TRUE(store.requests().empty());
}
