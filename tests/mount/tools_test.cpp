// What programs expect of a file system, through the kernel.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "core/log.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/servers/ftp_account.h"
#include "support/servers/webdav_account.h"

namespace fs = std::filesystem;
using namespace testing;

namespace {

// Each runs in a folder of its own, beside the local tree $SOURCE, and must print no error.
const std::pair<const char*, const char*> TOOLS[] = {
    {"ls", "cp -r $SOURCE t; ls -laR >/dev/null; df . >/dev/null; du -s >/dev/null"},
    {"cp", "cp -a $SOURCE t; diff -r $SOURCE t; test $(stat -c %Y t/text) = 1500000000; cp -a t u"},
    {"mv", "cp -r $SOURCE t; mv t u; mv u/text u/sub/big; mv u $SCRATCH; mv $SCRATCH/u v"},
    {"rm", "cp -r $SOURCE t; rm -r t; test ! -e t"},
    {"sed", "cp $SOURCE/text f; sed -i s/one/two/ f; test $(cat f) = two"},
    {"truncate", "echo abcdef >f; truncate -s 3 f; truncate -s 5 f; printf 'abc\\0\\0' | cmp - f"},
    {"touch",
     "touch f; touch -md @1400000000 f; touch -a f; test $(stat -c %Y f) = 1400000000;"
     "touch -d @2147483648 g; test $(stat -c %Y g) = 2147483648"},
    {"long names",
     "n=$(printf '%0256d' 0); echo x >f; if touch $n 2>$SCRATCH/too-long; then false; fi;"
     "grep -q 'File name too long' $SCRATCH/too-long; if mkdir $n || mv f $n; then false; fi "
     "2>/dev/null;"
     "touch ${n:1}; test -e f"},
    {"rsync", "rsync -aX $SOURCE/ t; echo more >>t/text; rsync -aX $SOURCE/ t; diff -r $SOURCE t"},
    {"tar",
     "tar -cC $SOURCE . | tar -x; diff -r $SOURCE .; test $(stat -c %Y text) = 1500000000;"
     "tar --xattrs --acls -cf $SCRATCH/archive ."},
    {"git",
     "git init -qb main; git config user.name A; git config user.email a@example.com;"
     "cp -r $SOURCE/. .; git add .; git commit -qm one; git checkout -qb other; echo two >text;"
     "git commit -qam two; git checkout -q main; git merge -q other; git gc -q; git fsck;"
     "test -z \"$(git status --short)\"; test $(cat text) = two"},
    {"editor", "echo old >f; echo new >.f.tmp; sync .f.tmp; mv f f~; mv .f.tmp f; rm f~; cat f"},
};

std::string read_through(const Descriptor& file) {
  char bytes[64];
  const ssize_t got = ::pread(file.get(), bytes, sizeof bytes, 0);
  return got < 0 ? std::strerror(errno) : std::string(bytes, got);
}

int error_of(int returned) { return returned < 0 ? errno : 0; }

}  // namespace

// Mounting takes seconds, so the tests share one volume.
class Mounted : public Test {
 protected:
  static void SetUpTestSuite() {
    account = std::make_unique<WebDAVAccount>();
    daemon = std::make_unique<Daemon>(*account);
    daemon->start();
  }
  static void TearDownTestSuite() {
    daemon.reset();
    account.reset();
  }

  static Descriptor open(const std::string& path, int flags) {
    return Descriptor(::open((*daemon / path).c_str(), flags | O_CLOEXEC, 0644));
  }
  static void expect_server_to_catch_up() {
    const Tree volume = read_tree(daemon->mount_point);
    EXPECT_TRUE(eventually([&] { return account->tree() == volume; }))
        << differences(volume, account->tree());
    EXPECT_THAT(daemon->lines("MORROWLANE_BACKGROUND_MESSAGE:"), IsEmpty());
  }

  static inline std::unique_ptr<WebDAVAccount> account;
  static inline std::unique_ptr<Daemon> daemon;
};

TEST_F(Mounted, EverydayToolsWorkAndPrintNoErrors) {
  const TempFolder source, scratch;
  fs::create_directories(source / "sub/empty");
  write_file(source / "sub/big", random_bytes(700'000));
  write_file(source / "text", "one\n");
  run_program({"touch", "-d", "@1500000000", source / "text"});
  ::setxattr((source / "text").c_str(), "user.colour", "red", 3, 0);

  for (const auto& [name, script] : TOOLS) {
    SCOPED_TRACE(name);
    const std::string folder = *daemon / "/" + name;
    fs::create_directory(folder);
    ChildProcess shell(
        {"env", "-C", folder, "bash", "-eo", "pipefail", "-c", script},
        {"SOURCE=" + source.path(), "SCRATCH=" + scratch.path(), "HOME=" + scratch.path()});
    EXPECT_EQ(shell.wait(), 0);
    EXPECT_EQ(shell.errors(), "");
  }
  expect_server_to_catch_up();
}

TEST_F(Mounted, OpenFileOutlivesItsName) {
  fs::create_directory(*daemon / "/open");
  for (const char* name : {"/open/renamed", "/open/deleted", "/open/replaced"}) {
    write_file(*daemon / name, "old");
  }
  expect_server_to_catch_up();
  {
    const Descriptor renamed = open("/open/renamed", O_RDWR);
    const Descriptor deleted = open("/open/deleted", O_RDWR);
    const Descriptor replaced = open("/open/replaced", O_RDWR);
    fs::rename(*daemon / "/open/renamed", *daemon / "/open/replaced");
    fs::remove(*daemon / "/open/deleted");

    for (const Descriptor* file : {&renamed, &deleted, &replaced}) {
      const std::string more = file == &renamed ? " kept" : " lost";
      EXPECT_EQ(::pwrite(file->get(), more.data(), more.size(), 3), 5);
      EXPECT_EQ(read_through(*file), "old" + more);
      struct stat status {};
      EXPECT_EQ(error_of(::fstat(file->get(), &status)), 0);
      EXPECT_EQ(status.st_size, 8);
    }
    EXPECT_EQ(read_tree(*daemon / "/open"), (Tree{{"/replaced", "old kept"}}));
  }
  expect_server_to_catch_up();
}

// Larger than is fetched whole, so that a reader has only part of it in the cache.
TEST_F(Mounted, AReaderKeepsTheVersionThatItHasBegun) {
  constexpr size_t MIB = 1 << 20;
  const std::string old_bytes = random_bytes(32 * MIB);
  const std::string stored = account->data_folder() + "/begun";
  // The server runs as another user.
  fs::create_directory(stored);
  fs::permissions(stored, fs::perms::all);
  for (const char* name : {"/deleted", "/replaced", "/changed"}) {
    write_file(stored + name, old_bytes);
    fs::permissions(stored + name, fs::perms::all);
    fs::last_write_time(stored + name, fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  const auto read_mib = [](const Descriptor& file, off_t offset) {
    std::string bytes(MIB, '\0');
    const ssize_t got = ::pread(file.get(), bytes.data(), MIB, offset);
    return got < 0 ? std::strerror(errno) : bytes.substr(0, got);
  };
  const auto modified = [](const std::string& path) { return fs::last_write_time(path); };
  ASSERT_TRUE(eventually([&] { return fs::exists(*daemon / "/begun/changed"); }));

  {
    const Descriptor deleted = open("/begun/deleted", O_RDONLY);
    const Descriptor replaced = open("/begun/replaced", O_RDONLY);
    const Descriptor changed = open("/begun/changed", O_RDONLY);
    for (const Descriptor* file : {&deleted, &replaced, &changed}) {
      ASSERT_TRUE(read_mib(*file, 0) == old_bytes.substr(0, MIB));
    }
    const auto listed = modified(*daemon / "/begun/changed");
    fs::remove(*daemon / "/begun/deleted");
    write_file(*daemon / "/begun/new", "new");
    fs::rename(*daemon / "/begun/new", *daemon / "/begun/replaced");
    const std::string new_bytes = random_bytes(32 * MIB, 2);
    write_file(stored + "/changed", new_bytes);
    // A listing notices the change.
    ASSERT_TRUE(eventually([&] {
      for (const auto& entry : fs::directory_iterator(*daemon / "/begun")) (void)entry;
      return modified(*daemon / "/begun/changed") != listed;
    }));
    ASSERT_TRUE(eventually([&] {
      return !fs::exists(stored + "/deleted") && read_file(stored + "/replaced") == "new";
    }));

    for (const Descriptor* file : {&deleted, &replaced}) {
      EXPECT_TRUE(read_mib(*file, 31 * MIB) == old_bytes.substr(31 * MIB));
    }
    EXPECT_EQ(read_mib(changed, 31 * MIB).substr(0, 40), std::strerror(EIO));
    EXPECT_TRUE(read_mib(open("/begun/changed", O_RDONLY), 31 * MIB) == new_bytes.substr(31 * MIB));

    // The name goes with the new version, while the reader still has the old one.
    fs::remove(*daemon / "/begun/changed");
    ASSERT_TRUE(eventually([&] { return !fs::exists(stored + "/changed"); }));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(stored))
      names.push_back(entry.path().filename());
    EXPECT_THAT(names, testing::ElementsAre("replaced"));
  }
  fs::remove_all(*daemon / "/begun");
  expect_server_to_catch_up();
}

TEST_F(Mounted, FolderDeletedAroundAnOpenFileHarmsNothing) {
  fs::create_directory(*daemon / "/doomed");
  const Descriptor folder = open("/doomed", O_RDONLY);
  const Descriptor file = open("/doomed/file", O_RDWR | O_CREAT);
  ASSERT_EQ(::write(file.get(), "abc", 3), 3);
  fs::remove(*daemon / "/doomed/file");
  fs::remove(*daemon / "/doomed");

  EXPECT_EQ(::write(file.get(), "def", 3), 3);
  EXPECT_EQ(error_of(::fsync(file.get())), 0);
  EXPECT_EQ(error_of(::ftruncate(file.get(), 4)), 0);
  EXPECT_EQ(read_through(file), "abcd");
  EXPECT_FALSE(fs::exists(*daemon / "/doomed"));
}

// Record locks are the kernel's, and hold between the processes of this machine.
TEST_F(Mounted, SqliteWorksBesideAProcessThatHoldsALock) {
  fs::create_directory(*daemon / "/sqlite");
  for (const std::string mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const std::string database = *daemon / "/sqlite/" + mode + ".db";
    const auto run_sql = [&](const std::string& sql) {
      ChildProcess sqlite({"sqlite3", database, sql});
      const int status = sqlite.wait();
      return concat(status, " ", sqlite.output(), sqlite.errors());
    };
    EXPECT_EQ(run_sql("PRAGMA journal_mode = " + mode +
                      "; CREATE TABLE t (n); WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL "
                      "SELECT n + 1 FROM c WHERE n < 5000) INSERT INTO t SELECT n FROM c;"),
              "0 " + mode + "\n");

    ChildProcess holder({"sqlite3", database});
    holder.write_input("BEGIN EXCLUSIVE; SELECT 'held';\n");
    ASSERT_TRUE(eventually([&] { return holder.output() == "held\n"; })) << holder.errors();
    EXPECT_THAT(run_sql("INSERT INTO t VALUES (0)"), HasSubstr("database is locked"));
    holder.write_input("INSERT INTO t VALUES (-1); COMMIT;\n");
    holder.close_input();
    EXPECT_EQ(holder.wait(), 0) << holder.errors();

    EXPECT_EQ(run_sql("INSERT INTO t VALUES (0)"), "0 ");
    EXPECT_EQ(run_sql("PRAGMA integrity_check; SELECT count(*), sum(n) FROM t"),
              "0 ok\n5002|12502499\n");
  }
  expect_server_to_catch_up();
}

TEST_F(Mounted, OnlyFilesAndFoldersAreMade) {
  fs::create_directory(*daemon / "/made");
  write_file(*daemon / "/made/f", "x");
  const auto at = [](const std::string& name) { return *daemon / "/made/" + name; };
  EXPECT_EQ(error_of(::symlink("f", at("symlink").c_str())), EPERM);
  EXPECT_EQ(error_of(::symlink("made/f", (*daemon / "/symlink").c_str())), EPERM);
  EXPECT_EQ(error_of(::link(at("f").c_str(), at("link").c_str())), EPERM);
  EXPECT_EQ(error_of(::mkfifo(at("fifo").c_str(), 0644)), EPERM);
  EXPECT_EQ(error_of(::mknod(at("socket").c_str(), S_IFSOCK | 0644, 0)), EPERM);
  EXPECT_EQ(error_of(::mknod(at("file").c_str(), S_IFREG | 0644, 0)), 0);

  EXPECT_EQ(read_tree(*daemon / "/made"), (Tree{{"/f", "x"}, {"/file", ""}}));
  EXPECT_FALSE(fs::exists(*daemon / "/symlink"));
  // Nor anywhere in the account's folder.
  const auto is_made_here = [](const auto& entry) {
    const std::string name = fs::path(entry.first).filename();
    return name == "symlink" || name == "link" || name == "fifo" || name == "socket";
  };
  EXPECT_THAT(read_tree(daemon->home() + "/Library"), Not(Contains(Truly(is_made_here))));
  expect_server_to_catch_up();
}

// A copy or a sync would take its files for deleted.
TEST_F(Mounted, AFolderThatTheServerWontListIsNoEmptyFolder) {
  fs::create_directory(*daemon / "/outer");
  expect_server_to_catch_up();
  const std::string refused = account->data_folder() + "/outer/refused";
  fs::create_directory(refused);
  write_file(refused + "/f", "x");
  fs::permissions(refused, fs::perms::none);
  EXPECT_TRUE(eventually([] { return fs::exists(*daemon / "/outer/refused"); }));

  struct stat status {};
  EXPECT_EQ(error_of(::stat((*daemon / "/outer/refused/f").c_str(), &status)), EIO);
  std::error_code error;
  fs::directory_iterator(*daemon / "/outer/refused", error);
  EXPECT_EQ(error.value(), EIO);

  fs::permissions(refused, fs::perms::all);
  EXPECT_EQ(read_tree(*daemon / "/outer/refused"), (Tree{{"/f", "x"}}));
}

TEST_F(Mounted, ThePreviewProcessIsRefused) {
  write_file(*daemon / "/refusals", "text");
  const TempFolder programs;
  for (const auto& [name, status] :
       {std::pair{"QuickLookSatellite", 1}, {"QuickLookSatellites", 0}}) {
    fs::copy_file("/bin/cat", programs / name);
    EXPECT_EQ(ChildProcess({programs / name, *daemon / "/refusals"}).wait(), status) << name;
  }
}

TEST_F(Mounted, EveryCallOnANameTooLongSaysSo) {
  fs::create_directories(*daemon / "/long/d");
  write_file(*daemon / "/long/f", "x");
  const std::string too_long = *daemon / ("/long/" + std::string(256, 'n'));
  const std::string file = *daemon / "/long/f";
  const char* name = too_long.c_str();
  struct stat status {};
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"stat", [&] { return ::stat(name, &status); }},
      {"stat below", [&] { return ::stat((too_long + "/x").c_str(), &status); }},
      {"open", [&] { return ::open(name, O_RDONLY | O_CLOEXEC); }},
      {"create", [&] { return ::open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644); }},
      {"truncate", [&] { return ::truncate(name, 0); }},
      {"unlink", [&] { return ::unlink(name); }},
      {"rmdir", [&] { return ::rmdir(name); }},
      {"mkdir", [&] { return ::mkdir(name, 0755); }},
      {"rename from", [&] { return ::rename(name, file.c_str()); }},
      {"rename to", [&] { return ::rename(file.c_str(), name); }},
      {"chmod", [&] { return ::chmod(name, 0644); }},
      {"link", [&] { return ::link(file.c_str(), name); }},
      {"symlink", [&] { return ::symlink("f", name); }},
  };
  for (const auto& [call, make] : calls) EXPECT_EQ(error_of(make()), ENAMETOOLONG) << call;
  EXPECT_EQ(read_tree(*daemon / "/long"), (Tree{{"/d/", ""}, {"/f", "x"}}));
  expect_server_to_catch_up();
}

// FTP ends a command at a control character, so a name that holds one could never reach it.
TEST(MountedFTP, RefusesANameWithAControlCharacterAtTheCall) {
  FTPAccount account;
  Daemon daemon(account);
  daemon.start();
  write_file(daemon / "/f", "x");
  for (const std::string name : {"/a\tb", "/c\x01", "/d\x7f"}) {
    const std::string path = daemon / name;
    EXPECT_EQ(error_of(::mkdir(path.c_str(), 0755)), EINVAL);
    EXPECT_EQ(error_of(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), EINVAL);
    EXPECT_EQ(error_of(::mknod(path.c_str(), S_IFREG | 0644, 0)), EINVAL);
    EXPECT_EQ(error_of(::rename((daemon / "/f").c_str(), path.c_str())), EINVAL);
  }
  fs::create_directory(daemon / "/a b");
  write_file(daemon / "/a b/g", "y");
  const Tree expected = {{"/a b/", ""}, {"/a b/g", "y"}, {"/f", "x"}};
  EXPECT_EQ(read_tree(daemon.mount_point), expected);
  EXPECT_TRUE(eventually([&] { return account.tree() == expected; }))
      << differences(expected, account.tree());
  EXPECT_THAT(daemon.lines("MORROWLANE_BACKGROUND_MESSAGE:"), IsEmpty());
}
