#include "volume/mofs.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/memory_connection.h"
#include "support/test_clock.h"
#include "support/test_host.h"

namespace fs = std::filesystem;
using namespace testing;

namespace {

// Notes its set-up and its listings, all of which happen on the test's thread.
class NotingConnection : public MemoryConnection {
 public:
  NotingConnection() : MemoryConnection(BY_PATH) {
    add({{"/a/", ""}, {"/a/deep/", ""}, {"/a/file", ""}, {"/bb/", ""}});
    before = [this](const std::string& request, const std::string& path) {
      if (request == "listdir") calls_.push_back("list " + path);
      return std::nullopt;
    };
  }

  std::vector<std::string> take_calls() { return std::exchange(calls_, {}); }

  void finish_setup() override { calls_.push_back("set up"); }
  void set_root_id(const std::string& path) override { calls_.push_back("root " + path); }
  void ensure_authorization() override {
    calls_.push_back("sign in");
    if (refuses_sign_in) throw std::runtime_error("refused");
  }

  bool refuses_sign_in = false;

 private:
  std::vector<std::string> calls_;
};

}  // namespace

class Front : public Test {
 protected:
  void start(const std::vector<std::string>& arguments = {}) {
    mofs.raw_options = arguments;
    mofs.raw_options.push_back("cacheLocation=" + folder / "support");
    fs::create_directory(folder / "support");
    mofs.load_options();
    mofs.options["mountPath"] = folder / "mount";
    mofs.init(std::unique_ptr<Connection>(backend = new NotingConnection));
  }

  bool looks_changed(const char* path) {
    struct stat st {};
    EXPECT_EQ(mofs.getattr_(path, &st), 0);
    return st.st_mtime == now_seconds();
  }

  std::vector<std::string> list(const char* path, off_t offset = 0) {
    std::vector<std::string> names;
    const auto fill = [](void* buffer, const char* name, const struct stat*, off_t) {
      static_cast<std::vector<std::string>*>(buffer)->push_back(name);
      return 0;
    };
    fuse_file_info fi{};
    mofs.opendir_(path, &fi);
    EXPECT_EQ(mofs.readdir_(path, &names, fill, offset, &fi), 0);
    mofs.releasedir_(path, &fi);
    return names;
  }

  TestClock clock;
  TestHost host;
  const TempFolder folder;
  MoFS mofs;
  NotingConnection* backend = nullptr;
};

TEST_F(Front, StartHandsTheOptionsOverAndListsTheRoot) {
  start({"type=first", "type=t", "remotePath=/a=b", "=nameless", "empty=", "deferAuthorization"});
  EXPECT_THAT(backend->take_calls(), ElementsAre("set up", "sign in", "root /a=b", "list "));
  EXPECT_THAT(backend->options, IsSupersetOf(Options{{"", "nameless"}, {"empty", ""}, {"id", ""}}));
  EXPECT_EQ(backend->account_folder, folder / "support/t-");
  EXPECT_THAT(host.lines(), Contains("MORROWLANE_DATACACHE:" + backend->account_folder));
}

TEST_F(Front, DeferredSignInComesWithAListingAndDoesNotFailIt) {
  start({"deferAuthorization=", "remotePath="});
  EXPECT_THAT(backend->take_calls(), ElementsAre("set up"));
  list("/", 2);
  EXPECT_THAT(backend->take_calls(), IsEmpty());

  backend->refuses_sign_in = true;
  EXPECT_THAT(list("/"), ElementsAre(".", "..", "a", "bb"));
  EXPECT_THAT(backend->take_calls(), ElementsAre("sign in", "list "));

  struct statvfs figures;
  mofs.statfs_("/", &figures);
  EXPECT_THAT(host.lines("MORROWLANE_CONNECT_PROGRESS:drive_connected"), SizeIs(1));
}

TEST_F(Front, MissListsTheParentUnlessTheFileManagerAsksInAListedFolder) {
  start();
  backend->take_calls();
  struct stat st;
  mofs.caller_name = [] { return "Finder"; };
  // A folder never listed can't say that a name is missing, so its first listing is waited for.
  EXPECT_EQ(mofs.getattr_("/a/file", &st), 0);
  EXPECT_THAT(backend->take_calls(), ElementsAre("list /a"));
  EXPECT_EQ(mofs.getattr_("/a/other", &st), -ENOENT);
  EXPECT_THAT(backend->take_calls(), IsEmpty());

  mofs.caller_name = [] { return "ls"; };
  backend->add({{"/bb/file", ""}});
  EXPECT_EQ(mofs.getattr_("/bb/file", &st), 0);
  EXPECT_THAT(backend->take_calls(), ElementsAre("list /bb"));
}

TEST_F(Front, TopFoldersLookChangedWhileNothingWasRefreshed) {
  start();
  clock.advance(1s);
  EXPECT_FALSE(looks_changed("/a"));
  clock.advance(1s);
  EXPECT_TRUE(looks_changed("/a"));
  EXPECT_TRUE(looks_changed("/"));

  // A look at any other folder counts as a refresh, and so does a listing.
  EXPECT_FALSE(looks_changed("/bb"));
  EXPECT_FALSE(looks_changed("/a"));
  clock.advance(10s);
  list("/bb", 2);
  EXPECT_FALSE(looks_changed("/a"));
}

TEST_F(Front, SystemFoldersAndTheQuarantineMarkAreRefused) {
  start();
  for (const char* path : {"/.Trashes", "/.TemporaryItems", "/.TemporaryItems2", "/.fseventsd"}) {
    EXPECT_EQ(mofs.mkdir_(path, 0755), -EPERM) << path;
  }
  for (const char* path : {"/.Trashes2", "/a/.fseventsd"}) {
    EXPECT_EQ(mofs.mkdir_(path, 0755), 0) << path;
  }
  EXPECT_EQ(mofs.getxattr_("/a", "com.apple.quarantine", nullptr, 0, 0), -EPERM);
}

// The database names every file and folder of the account.
TEST_F(Front, TheAccountIsTheOwnersAloneWhateverTheUmask) {
  const mode_t usual = ::umask(022);
  const std::string older = folder / "support/t-older";
  fs::create_directories(older + "/data");
  for (const char* name : {"/mofs_files.db", "/mofs_files.db-wal"}) write_file(older + name, "");
  // A cache file that the database does not name, which is kept aside.
  write_file(older + "/0123456789", "stray");
  fs::permissions(older + "/0123456789", fs::perms(0600));
  for (const char* name : {"", "/data", "/mofs_files.db", "/mofs_files.db-wal"}) {
    fs::permissions(older + name, fs::perms(0755));
  }
  for (const std::string id : {"new", "older"}) {
    SCOPED_TRACE(id);
    MoFS account;
    account.options = {{"cacheLocation", folder / "support"}, {"type", "t"}, {"id", id}};
    account.init(std::make_unique<NotingConnection>());
    std::map<std::string, fs::perms> modes;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "support/t-" + id)) {
      modes[entry.path().filename()] = entry.status().permissions();
    }
    modes["."] = fs::status(folder / "support/t-" + id).permissions();
    EXPECT_THAT(modes, IsSupersetOf({Pair(".", fs::perms(0700)), Pair("data", fs::perms(0700)),
                                     Pair("mofs_files.db", fs::perms(0600))}));
    EXPECT_THAT(modes, Each(Pair(_, AnyOf(fs::perms(0700), fs::perms(0600)))));
  }
  ::umask(usual);
}

TEST_F(Front, PreloadListsATreeLevelByLevel) {
  start({"deferAuthorization="});
  loadContent("");
  EXPECT_THAT(backend->take_calls(),
              ElementsAre("set up", "list ", "list /a", "list /bb", "list /a/deep"));
}
