#include "support/connection_contract.h"

#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "store/cache_fd.h"
#include "store/change_sender.h"
#include "support/eventually.h"

using testing::AnyOf;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

constexpr int64_t BLOCK = 1 << 20;
constexpr size_t WRITE_SIZE = 64 * 1024;

// Short enough to be shown when a comparison fails.
std::string brief(const std::string& content) {
  if (content.size() <= 100) return content;
  return concat(content.size(), " bytes with the hash ", std::hash<std::string>()(content));
}

Tree brief(Tree tree) {
  for (auto& [path, content] : tree) content = brief(content);
  return tree;
}

// Uploads `content` while all but its beginning is still being written. With `cancel`, the writer
// sets that flag in the end instead of closing the file.
ConnectionResult upload_while_writing(BackendDriver& backend, const std::string& path,
                                      const std::string& content, CancelFlag* cancel = nullptr) {
  const auto file = cache_file_with(content.substr(0, WRITE_SIZE));
  file->begin_streaming(2 * WRITE_SIZE);
  const std::jthread writer([&] {
    for (size_t at = WRITE_SIZE; at < content.size(); at += WRITE_SIZE) {
      file->wait_for_room();
      file->streambuffer_putn(&content[at], std::min(WRITE_SIZE, content.size() - at));
    }
    file->wait_until_drained();
    if (cancel) {
      *cancel = true;
    } else {
      file->set_donewriting(true);
    }
  });
  const ConnectionResult result = backend.upload(path, file, cancel);
  file->end_streaming(!result.success());
  return result;
}

}  // namespace

ContractRow::ContractRow(std::function<std::unique_ptr<TestAccount>()> make)
    : make_account(std::move(make)) {}

bool ConnectionContract::can_rename() {
  return backend.connection().can_rename() && backend.connection().can_rename_remotely();
}

void ConnectionContract::expect_tree(const Tree& expected) {
  EXPECT_EQ(brief(account->tree()), brief(expected)) << "on the server";
  EXPECT_EQ(brief(backend.tree()), brief(expected)) << "as listed and read";
}

TEST_P(ConnectionContract, CreatesListsAndDeletes) {
  EXPECT_THAT(backend.names(""), IsEmpty());
  Tree tree = {{"/a.txt", "first"}, {"/d/", ""},  {"/d/e/", ""}, {"/d/e/f", "deep"},
               {"/d/empty", ""},    {"/d2/", ""}, {"/d3", "3"}};
  backend.create(tree);
  EXPECT_EQ(account->tree(), tree);
  EXPECT_FALSE(isTempID(backend.entry("/a.txt").id));

  // These go by the ids that their creation gave, the others by those of a listing.
  for (const char* path : {"/d3", "/d2"}) EXPECT_EQ(backend.unlink(path).error_code(), SUCCESS);
  tree.erase("/d3");
  tree.erase("/d2/");
  expect_tree(tree);
  EXPECT_GT(backend.entry("/a.txt").mtime, 1'500'000'000);

  for (const char* path : {"/d/e/f", "/d/e", "/d/empty"}) {
    EXPECT_EQ(backend.unlink(path).error_code(), SUCCESS) << path;
  }
  expect_tree({{"/a.txt", "first"}, {"/d/", ""}});
}

TEST_P(ConnectionContract, ListsEveryPage) {
  Tree tree = {{"/many/", ""}};
  for (int i = 0; i < account->entries_to_page(); ++i) {
    tree[concat("/many/entry ", i, i % 3 == 0 ? "/" : "")] = "";
  }
  backend.create(tree);
  expect_tree(tree);
}

TEST_P(ConnectionContract, ReplacesAFileAndReadsItBeforeAnyListing) {
  for (const std::string content : {"the first content", "shorter", "", "longer than all before"}) {
    ASSERT_EQ(backend.upload("/f", content).error_code(), SUCCESS) << content;
    EXPECT_EQ(backend.read("/f"), content);
    EXPECT_EQ(account->tree(), (Tree{{"/f", content}}));
  }
  EXPECT_THAT(backend.names(""), ElementsAre("f"));
  ASSERT_EQ(backend.upload("/f", "after a listing").error_code(), SUCCESS);
  expect_tree({{"/f", "after a listing"}});
}

TEST_P(ConnectionContract, ReadsRangesInAnyOrder) {
  const int64_t size = 3 * BLOCK + 777;
  const std::string content = random_bytes(size);
  backend.create({{"/big", content}});
  expect_tree({{"/big", content}});

  const std::pair<int64_t, int64_t> ranges[] = {
      {2 * BLOCK + 5, 1000}, {size - 1, 1},    {0, 1},
      {BLOCK - 10, BLOCK},   {3 * BLOCK, 777}, {12'345, 4096},
  };
  for (const auto& [offset, length] : ranges) {
    std::string bytes;
    EXPECT_EQ(backend.download("/big", offset, length, bytes).error_code(), SUCCESS) << offset;
    EXPECT_EQ(brief(bytes), brief(content.substr(offset, length))) << offset;
  }

  // The file is still open for reading when it changes.
  const std::string changed = random_bytes(BLOCK + 1, 2);
  backend.create({{"/big", changed}});
  EXPECT_EQ(brief(backend.read("/big")), brief(changed));
}

TEST_P(ConnectionContract, UploadsAndReadsSideBySide) {
  Tree tree;
  for (int i = 0; i < 4; ++i) tree[concat("/f", i)] = random_bytes(200'000 + i, i);
  std::vector<std::jthread> workers;
  for (const auto& file : tree) {
    workers.emplace_back([&] {
      const auto& [path, content] = file;
      ASSERT_EQ(backend.upload(path, content).error_code(), SUCCESS);
      std::string bytes;
      EXPECT_EQ(backend.download(path, 0, content.size(), bytes).error_code(), SUCCESS);
      EXPECT_EQ(brief(bytes), brief(content));
    });
  }
  workers.clear();
  EXPECT_EQ(brief(account->tree()), brief(tree));
}

TEST_P(ConnectionContract, RenamesWhatItSaysItCan) {
  const Tree before = {{"/a/", ""}, {"/a/f", "moved"}, {"/b/", ""}, {"/empty/", ""}};
  backend.create(before);
  if (!can_rename()) {
    backend.rename("/a/f", "/a/g");
    EXPECT_THAT(account->tree(), testing::Contains(testing::Pair(testing::_, "moved")));
    return;
  }

  EXPECT_EQ(backend.rename("/a/f", "/a/g").error_code(), SUCCESS);
  EXPECT_EQ(backend.read("/a/g"), "moved");
  EXPECT_EQ(backend.rename("/a/g", "/g").error_code(), SUCCESS);
  EXPECT_EQ(backend.rename("/g", "/b/h").error_code(), SUCCESS);
  EXPECT_EQ(backend.upload("/b/h", "edited").error_code(), SUCCESS);
  EXPECT_EQ(backend.rename("/empty", "/void").error_code(), SUCCESS);
  expect_tree({{"/a/", ""}, {"/b/", ""}, {"/b/h", "edited"}, {"/void/", ""}});
  if (!backend.connection().can_rename_dir()) return;

  EXPECT_EQ(backend.rename("/b", "/a/c").error_code(), SUCCESS);
  EXPECT_EQ(backend.read("/a/c/h"), "edited");
  EXPECT_EQ(backend.upload("/a/c/new", "new").error_code(), SUCCESS);
  expect_tree(
      {{"/a/", ""}, {"/a/c/", ""}, {"/a/c/h", "edited"}, {"/a/c/new", "new"}, {"/void/", ""}});
}

TEST_P(ConnectionContract, RenameOntoAFileNeverLosesTheSource) {
  const Tree before = {{"/new", "new"}, {"/old", "old"}};
  backend.create(before);
  const RepoObject old_file = backend.entry("/old");
  const ConnectionResult result = backend.rename("/new", "/old");
  if (!result.success()) {
    EXPECT_THAT(result.error_code(), testing::Not(AnyOf(NETWORK_ERROR, NOT_FOUND)));
    expect_tree(before);
    return;
  }
  if (backend.connection().is_id_based() && account->tree().size() == 2) {
    backend.remember("/old", old_file);
    EXPECT_EQ(backend.unlink("/old").error_code(), SUCCESS);
  }
  expect_tree({{"/old", "new"}});
}

TEST_P(ConnectionContract, MakingAFolderAgainKeepsWhatIsInIt) {
  backend.create({{"/d/", ""}, {"/d/f", "kept"}});
  EXPECT_NE(backend.mkdir("/d").error_code(), NETWORK_ERROR);
  EXPECT_THAT(account->tree(), testing::Contains(testing::Pair("/d/f", "kept")));
}

TEST_P(ConnectionContract, AMissingSourceIsNotFound) {
  backend.create({{"/bystander", "kept"}, {"/file", "x"}, {"/folder/", ""}});
  for (const char* path : {"/file", "/folder"}) {
    const RepoObject gone = backend.entry(path);
    ASSERT_EQ(backend.unlink(path).error_code(), SUCCESS) << path;
    backend.remember(path, gone);
    if (can_rename()) {
      EXPECT_EQ(backend.rename(path, "/elsewhere").error_code(), NOT_FOUND) << path;
    }
    const auto also_right = account->reports_missing_on_delete() ? NOT_FOUND : SUCCESS;
    EXPECT_THAT(backend.unlink(path).error_code(), AnyOf(NOT_FOUND, also_right)) << path;
  }
  expect_tree({{"/bystander", "kept"}});
}

TEST_P(ConnectionContract, LooksUpEachEntryAsItsFolderListsIt) {
  backend.create({{"/d/", ""}, {"/d/f", "content"}, {"/d/e/", ""}});
  std::vector<RepoObject> listed;
  ASSERT_EQ(backend.list("/d", listed).error_code(), SUCCESS);
  ASSERT_THAT(listed, testing::IsSupersetOf({testing::Field(&RepoObject::name, "f"),
                                             testing::Field(&RepoObject::name, "e")}));
  const std::string folder = backend.entry("/d").id;
  for (const RepoObject& entry : listed) {
    const ConnectionResult found =
        look_up(backend.connection(), backend.volume_path("/d/" + entry.name), folder, entry.id);
    ASSERT_EQ(found.error_code(), SUCCESS) << entry.name;
    EXPECT_EQ(found.ro().name, entry.name);
    EXPECT_EQ(found.ro().id, entry.id) << entry.name;
    EXPECT_EQ(found.ro().isdir, entry.isdir) << entry.name;
    EXPECT_EQ(found.ro().size, entry.size) << entry.name;
    EXPECT_EQ(found.ro().mtime, entry.mtime) << entry.name;
  }
  EXPECT_EQ(look_up(backend.connection(), backend.volume_path("/d/missing"), folder).error_code(),
            NOT_FOUND);
}

TEST_P(ConnectionContract, AnyNameAddressesExactlyItsEntry) {
  const std::string names[] = {
      "two  words",  " leading",    "trailing ", "100% %41",   "what?#1", "a+b&c=d",
      "it's $5, ok", "\"quoted\"",  "<a>&amp;",  "a;type=a",   "-l",      "[a]*{b}",
      "back\\slash", "12:30 @home", ".hidden",   "~tilde (1)", "a -> b",  "Größe 日本語 🙂",
  };
  Connection& connection = backend.connection();
  Tree tree;
  std::vector<std::string> files;
  for (const std::string& name : names) {
    const bool is_valid = connection.valid_rename_name(backend.volume_path("/" + name)) &&
                          connection.valid_upload_name(name) == name &&
                          connection.valid_mkdir_name(name) == name;
    if (!is_valid || !account->can_store_name(name)) continue;
    tree["/" + name + "/"] = "";
    tree[files.emplace_back("/" + name + "/" + name)] = name;
  }
  ASSERT_GE(files.size(), 6u);
  backend.create(tree);
  expect_tree(tree);
  for (const std::string& file : files) {
    const std::string folder(parent_key(file));
    const ConnectionResult found =
        look_up(connection, backend.volume_path(file), backend.entry(folder).id);
    ASSERT_EQ(found.error_code(), SUCCESS) << file;
    EXPECT_EQ(found.ro().size, std::ssize(tree[file])) << file;
  }

  for (const std::string& file : files) {
    if (can_rename()) {
      EXPECT_EQ(backend.rename(file, "/plain").error_code(), SUCCESS) << file;
      EXPECT_EQ(backend.rename("/plain", file).error_code(), SUCCESS) << file;
    }
  }
  EXPECT_EQ(account->tree(), tree);

  for (const std::string& file : files) {
    EXPECT_EQ(backend.unlink(file).error_code(), SUCCESS) << file;
    EXPECT_EQ(backend.unlink(file.substr(0, file.rfind('/'))).error_code(), SUCCESS) << file;
  }
  EXPECT_THAT(account->tree(), IsEmpty());
}

TEST_P(ConnectionContract, EverythingHappensBelowTheRemoteRoot) {
  Tree tree = {{"/f", "outside"}, {"/top/", ""}, {"/top/my root/", ""}, {"/top/my root/f", "in"}};
  backend.create(tree);

  BackendDriver rooted(account->options_rooted_at("/top/my root"), account->answers());
  if (!account->has_remote_root()) {
    EXPECT_EQ(rooted.tree(account->folder()).size(), tree.size());
    return;
  }
  EXPECT_EQ(rooted.tree(), (Tree{{"/f", "in"}}));
  rooted.create({{"/d/", ""}, {"/d/g", "g"}, {"/gone/", ""}, {"/h", "h"}});
  EXPECT_EQ(rooted.unlink("/f").error_code(), SUCCESS);
  EXPECT_EQ(rooted.unlink("/gone").error_code(), SUCCESS);
  Tree inside = {{"/d/", ""}, {"/d/g", "g"}, {"/h", "h"}};
  if (can_rename()) {
    EXPECT_EQ(rooted.rename("/d/g", "/f").error_code(), SUCCESS);
    inside = {{"/d/", ""}, {"/f", "g"}, {"/h", "h"}};
  }
  EXPECT_EQ(rooted.tree(), inside);

  tree.erase("/top/my root/f");
  for (const auto& [path, content] : inside) tree["/top/my root" + path] = content;
  EXPECT_EQ(account->tree(), tree);
}

TEST_P(ConnectionContract, AnOutageIsANetworkErrorAndPasses) {
  const Tree before = {{"/d/", ""}, {"/f", "old"}};
  backend.create(before);
  account->go_down();

  std::vector<RepoObject> entries;
  std::string bytes;
  EXPECT_EQ(backend.list("", entries).error_code(), NETWORK_ERROR);
  EXPECT_EQ(backend.list("/d", entries).error_code(), NETWORK_ERROR);
  EXPECT_EQ(backend.download("/f", 0, 3, bytes).error_code(), NETWORK_ERROR);
  EXPECT_EQ(backend.mkdir("/e").error_code(), NETWORK_ERROR);
  EXPECT_EQ(backend.upload("/g", "new").error_code(), NETWORK_ERROR);
  EXPECT_EQ(backend.upload("/f", "new").error_code(), NETWORK_ERROR);
  if (can_rename()) {
    EXPECT_EQ(backend.rename("/f", "/h").error_code(), NETWORK_ERROR);
  }
  EXPECT_EQ(backend.unlink("/f").error_code(), NETWORK_ERROR);
  EXPECT_EQ(backend.unlink("/d").error_code(), NETWORK_ERROR);

  account->come_back();
  // A back-end that signs in again asks again.
  for (const std::string& answer : account->answers()) backend.host().answer(answer);
  ASSERT_TRUE(eventually([&] {
    clock.advance(1s);
    return backend.upload("/g", "new").success();
  }));
  expect_tree({{"/d/", ""}, {"/f", "old"}, {"/g", "new"}});
}

TEST_P(ConnectionContract, ABusyServiceIsRateLimitedWithThePauseItAsksFor) {
  const std::optional<std::chrono::seconds> pause = account->busy_pause();
  if (!pause) GTEST_SKIP() << "The test's server can't be made busy";
  const Tree before = {{"/d/", ""}, {"/f", "old"}};
  backend.create(before);
  account->set_busy(true);

  std::vector<std::pair<std::string, ConnectionResult>> results = {
      {"mkdir", backend.mkdir("/e")},
      {"new upload", backend.upload("/g", "new")},
      {"replacing upload", backend.upload("/f", "new")},
      {"file deletion", backend.unlink("/f")},
      {"folder deletion", backend.unlink("/d")}};
  if (can_rename()) results.emplace_back("rename", backend.rename("/f", "/h"));
  for (const auto& [change, result] : results) {
    EXPECT_EQ(result.error_code(), RATE_LIMITED) << change;
    EXPECT_EQ(result.retry_after(), *pause) << change;
  }
  account->set_busy(false);
  expect_tree(before);
}

TEST_P(ConnectionContract, StoresAFileThatIsStillBeingWritten) {
  const std::string content = random_bytes(2 * BLOCK + 99);
  EXPECT_EQ(upload_while_writing(backend, "/growing", content).error_code(), SUCCESS);
  expect_tree({{"/growing", content}});
}

TEST_P(ConnectionContract, AnUploadThatIsCutShortIsNoSuccess) {
  const Tree before = {{"/f", "old"}};
  backend.create(before);
  const std::string content = random_bytes(BLOCK);

  CancelFlag cancel = true;
  EXPECT_FALSE(backend.upload("/f", cache_file_with(content), &cancel).success()) << "at once";
  cancel = false;
  EXPECT_FALSE(upload_while_writing(backend, "/f", content, &cancel).success()) << "midway";
  const auto damaged = cache_file_with(content);
  damaged->set_size(content.size() + 1);
  EXPECT_FALSE(backend.upload("/f", damaged).success()) << "with a cut cache file";

  // The server may take a moment to notice that a sender is gone.
  const auto expect_to_settle_at = [&](const Tree& expected) {
    EXPECT_TRUE(eventually([&] { return account->tree() == expected; }, 20s))
        << testing::PrintToString(brief(account->tree()));
  };
  expect_to_settle_at(before);
  backend.create({{"/f", "again"}});
  EXPECT_EQ(backend.read("/f"), "again");
  expect_to_settle_at({{"/f", "again"}});
}

// The linker may take this file into a program that has no row.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConnectionContract);
