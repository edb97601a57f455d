// The built daemon as its host sees it: arguments, messages, the socket, and the ways it ends.

#include <gmock/gmock.h>
#include <sys/xattr.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/text.h"
#include "platform/mounts.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/extension_client.h"
#include "support/servers/ftp_account.h"
#include "support/servers/webdav_account.h"

namespace fs = std::filesystem;
using namespace testing;

namespace {

std::string last_line(const std::string& text) { return Connection::split(text, '\n').back(); }

std::string sync_state_of(const std::string& path) {
  char digit = '?';
  ::getxattr(path.c_str(), "com.morrowlane.fileIconID", &digit, 1);
  return {digit};
}

}  // namespace

TEST(Arguments, NoneGiveTheUsageText) {
  ChildProcess daemon({MOFSD_PATH});
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_THAT(daemon.errors(), StartsWith("Usage: mofsd key=value"));
  EXPECT_EQ(daemon.output(), "");
}

TEST(Arguments, BadOnesGetOneClearLineAndLeaveNothingBehind) {
  const std::pair<Arguments, std::string> cases[] = {
      {{"type=WebDAV"}, "Unknown type \"WebDAV\""},
      {{"name=Untyped"}, "Unknown type \"\""},
      {{"type=../webdav"}, "Unknown type \"../webdav\""},
      {{"type=gdrive", "id=/../../elsewhere"}, "\"id\" can't hold a \"/\""},
      {{"type=sftp", "port=22x"}, "The port \"22x\" is not a number"},
      {{"type=sftp", "port=65536"}, "The port \"65536\" is not a number"},
      {{"type=webdav", "/no/such/folder"}, "mount point /no/such/folder: No such file"},
      {{"type=b2", "port=key-id", "/dev/null"}, "mount point /dev/null: Not a directory"},
      {{"type=webdav"}, "type=webdav needs the option \"host\""},
      {{"type=webdav", "host=dav://example.com"},
       "The host \"dav://example.com\" is not an http or https address"},
      {{"type=swift", "host=https://", "username=me"},
       "The host \"https://\" is not an http or https address"},
      {{"type=s3"}, "type=s3 needs the option \"username\""},
      {{"type=sftp", "host=example.com"}, "type=sftp needs the option \"username\""},
      {{"type=smb", "host=nas", "username=me"}, "type=smb needs the option \"remotePath\""},
      {{"type=ftp", "host=example.com", "authentication=TLS"},
       "The authentication \"TLS\" is none of ENC_REQ, ENC_WANT and ENC_NONE"},
      {{"type=ftp", "host=example.com", "authentication=ENC_REQUIRED"},
       "The authentication \"ENC_REQUIRED\" is none of"},
      {{"type=gdrive", "/tmp", "username"},
       "\"username\" is neither a key=value option nor the mount point"},
      {{"type=gdrive", "cacheLocation=/no/such/folder"},
       "The cacheLocation \"/no/such/folder\" is not a folder"},
      {{"type=gdrive", "cacheLocation=/dev/null"},
       "The cacheLocation \"/dev/null\" is not a folder"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(message);
    Daemon daemon(Options{});
    daemon.mount_point.clear();
    daemon.more_arguments = arguments;
    daemon.launch();
    EXPECT_EQ(daemon.process().wait(), 1);
    EXPECT_THAT(last_line(daemon.process().errors()), HasSubstr(message));
    EXPECT_THAT(daemon.lines("MORROWLANE_"), IsEmpty());
    EXPECT_THAT(read_tree(daemon.home()), Each(Key(AnyOf("/mount/", "/Volumes/"))));
  }
}

TEST(Arguments, MountPointMayBeRelative) {
  WebDAVAccount account;
  Daemon daemon(account);
  daemon.wrapper = {"env", "-C", daemon.home()};
  daemon.mount_point.clear();
  daemon.more_arguments = {"mount"};
  daemon.start();
  EXPECT_EQ(daemon.mount_point, daemon.home() + "/mount");
  EXPECT_EQ(daemon.stop(), 0);
}

TEST(Arguments, FtpEncryptionIsNamedInAnyLetterCase) {
  {
    FTPSAccount secure;
    Daemon daemon(secure);
    daemon.options["authentication"] = "enc_req";
    daemon.start();
    write_file(daemon / "/f", "sent");
    EXPECT_TRUE(eventually([&] { return secure.tree() == Tree{{"/f", "sent"}}; }));
    EXPECT_EQ(daemon.stop(), 0);
  }
  for (const char* value : {"Enc_Want", "ENC_REQ"}) {
    FTPAccount plain;
    Daemon daemon(plain);
    daemon.options["authentication"] = value;
    daemon.launch();
    EXPECT_EQ(daemon.wait_for_line("MORROWLANE_CONNECT_FAILURE:"),
              "This server doesn't support TLS/SSL connections")
        << value;
  }
  for (const char* value : {"", "enc_none"}) {
    FTPAccount plain;
    Daemon daemon(plain);
    daemon.options["authentication"] = value;
    daemon.start();
    EXPECT_EQ(daemon.stop(), 0) << value;
  }
}

TEST(Arguments, EchoHidesSecretsAndStartsNoLine) {
  Daemon daemon({{"password", "hunter2"},
                 {"host", "https://me:hunter2@example.com"},
                 {"name", "x\nMORROWLANE_INACTIVE"}});
  daemon.launch();
  daemon.process().wait();
  EXPECT_THAT(daemon.lines("host="), ElementsAre("https://me:********@example.com"));
  EXPECT_THAT(daemon.process().output() + daemon.process().errors(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(daemon.lines("MORROWLANE_"), IsEmpty());
}

class Smb : public Test {
 protected:
  void launch_with_helper(const std::string& script) {
    write_file(helpers / "mount.cifs", "#!/bin/sh\n" + script);
    fs::permissions(helpers / "mount.cifs", fs::perms(0755));
    daemon.environment.push_back("PATH=" + helpers.path() + ":" + std::getenv("PATH"));
    daemon.launch();
  }

  const TempFolder helpers;
  Daemon daemon{{{"type", "smb"}, {"host", "nas"}, {"remotePath", "a $(b)"}, {"username", "me"}},
                {"pass,word"}};
};

TEST_F(Smb, HelperGetsThePasswordOffItsCommandLine) {
  launch_with_helper(R"(printf '%s|' "$@" "password $PASSWD" > "$0.got")");
  daemon.wait_for_line("MORROWLANE_CONNECT_PROGRESS:drive_connected");
  EXPECT_EQ(read_file(helpers / "mount.cifs.got"),
            "//nas/a $(b)|" + daemon.mount_point + "|-o|username=me|password pass,word|");
  EXPECT_THAT(daemon.lines("MORROWLANE_"),
              ElementsAre("MOUNTPOINT:" + daemon.mount_point, "AUTH_PASSWORD:me", _));
  EXPECT_EQ(daemon.process().stop(SIGTERM), 0);
}

TEST_F(Smb, FailureIsReportedWithItsReason) {
  launch_with_helper("echo 'mount error(13): Permission denied' >&2; exit 32");
  EXPECT_THAT(daemon.wait_for_line("MORROWLANE_CONNECT_FAILURE:"), EndsWith("Permission denied"));
  EXPECT_EQ(daemon.process().wait(), 0);

  daemon.options["username"] = "me,suid";
  daemon.launch();
  EXPECT_THAT(daemon.wait_for_line("MORROWLANE_CONNECT_FAILURE:"), HasSubstr("comma"));
}

class Process : public Test {
 protected:
  bool arrives(const Tree& tree) {
    return eventually([&] { return account.tree() == tree; });
  }

  WebDAVAccount account;
  Daemon daemon{account};
};

TEST_F(Process, AccountHasOneDaemonAndUnmountingEndsIt) {
  daemon.options["id"] = "work";
  daemon.start();
  EXPECT_THAT(daemon.lines("MORROWLANE_DATACACHE:"),
              ElementsAre(daemon.home() + "/Library/Application Support/Morrowlane/webdav-work"));

  {
    Daemon second(daemon.options, daemon.answers);
    second.environment = daemon.environment;
    second.mount_point.clear();
    second.more_arguments = {daemon.mount_point};
    second.launch();
    EXPECT_EQ(second.process().wait(), 0);
    EXPECT_THAT(last_line(second.process().errors()), StartsWith("Can't open database: "));
  }
  ASSERT_TRUE(daemon.is_mounted());
  EXPECT_TRUE(fs::is_empty(daemon.mount_point));
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_THAT(daemon.lines("MORROWLANE_CONNECT_PROGRESS:"), ElementsAre("drive_connected"));
}

TEST_F(Process, VolumeThatCannotBeMountedGivesStatus37) {
  daemon.more_arguments = {"-o", "no_such_option"};
  daemon.launch();
  EXPECT_EQ(daemon.process().wait(), 37);
  EXPECT_THAT(daemon.process().errors(), HasSubstr("no_such_option"));
  EXPECT_FALSE(daemon.is_mounted());
}

TEST_F(Process, FirstFreeMountPointIsMadeAndASignalTakesItAway) {
  Daemon other(account);
  other.environment = daemon.environment;
  // Unique, in case /Volumes is what gets used.
  const std::string name = basename_from_path(daemon.home());
  for (Daemon* each : {&daemon, &other}) {
    each->options["name"] = "../" + name;
    each->options["cacheLocation"] = each->home() + "/cache";
    fs::create_directory(each->options["cacheLocation"]);
    each->mount_point.clear();
    each->launch();
  }
  daemon.wait_until_mounted();
  other.wait_until_mounted();
  EXPECT_THAT((std::array{daemon.mount_point, other.mount_point}),
              UnorderedElementsAre(EndsWith("/Volumes/..-" + name),
                                   EndsWith("/Volumes/..-" + name + " 1")));

  const fs::directory_iterator keeps_it_busy(daemon.mount_point);
  EXPECT_EQ(daemon.process().stop(SIGTERM), 0);
  EXPECT_EQ(other.process().stop(SIGINT), 0);
  EXPECT_EQ(platform::device_of(daemon.mount_point), std::nullopt);
  EXPECT_EQ(platform::device_of(other.mount_point), std::nullopt);
}

TEST_F(Process, StartAfterACrashClearsTheDeadMountAndSendsWhatWasQueued) {
  daemon.start();
  account.go_down();
  write_file(daemon / "/file", "closed before the crash");
  daemon.kill();
  ASSERT_TRUE(platform::is_dead_mount(daemon.mount_point));

  account.come_back();
  daemon.start();
  EXPECT_TRUE(arrives({{"/file", "closed before the crash"}}));
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_FALSE(daemon.is_mounted());
}

TEST(FatalError, TakesTheMountAway) {
  const FTPAccount account;
  Daemon daemon(account);
  daemon.options["deferAuthorization"] = "";
  daemon.answers = {"wrong"};
  daemon.start();
  std::error_code cut_off;
  fs::directory_iterator(daemon.mount_point, cut_off);
  EXPECT_EQ(daemon.process().wait(), 0);
  EXPECT_THAT(daemon.lines("MORROWLANE_CONNECT_FAILURE:"), Contains("Invalid credentials"));
  EXPECT_FALSE(daemon.is_mounted());
}

TEST_F(Process, DeathOfTheHostEndsItOnceTheQueueIsIdle) {
  daemon.wrapper = {"bash", "-c", R"("$@" <&0 & wait)", "host"};
  daemon.start();
  write_file(daemon / "/file", "last words");
  ::kill(daemon.process().pid(), SIGKILL);

  EXPECT_TRUE(eventually([&] { return !daemon.is_mounted(); }));
  EXPECT_EQ(account.tree(), (Tree{{"/file", "last words"}}));
}

TEST_F(Process, ShellExtensionPinsFilesGoesOfflineAndHearsOfUploads) {
  Tree tree = {{"/pinned", "kept here"}, {"/also pinned", "this too"}, {"/remote", "not here"}};
  for (const auto& [path, content] : tree) write_file(account.data_folder() + path, content);
  daemon.options["mofs"] = "";
  daemon.start();
  const std::string announcement = daemon.wait_for_line("MORROWLANE_EXTENSION_SOCKET:");
  EXPECT_THAT(announcement, MatchesRegex("3[45][0-9]{3}:[0-9A-F]{32}"));
  EXPECT_EQ(ExtensionClient(announcement + "0").receive(), std::nullopt);

  ExtensionClient client(announcement);
  const auto send = [&](const char* command, const nlohmann::json& value) {
    client.send(nlohmann::json{{"command", command}, {"value", value}}.dump());
  };
  const auto logs = [&](const char* text) {
    return eventually([&] { return contains(daemon.process().output(), text); });
  };
  client.send("{nonsense");
  send("setOnlineStatus", "no boolean");
  send("setSyncState", {{"path", "/pinned"}, {"state", 1}});
  send("setSyncState", {{"path", daemon / "/also pinned"}, {"state", 1}});
  EXPECT_TRUE(logs("Skipping a message"));
  ASSERT_TRUE(eventually([&] {
    return sync_state_of(daemon / "/pinned") + sync_state_of(daemon / "/also pinned") == "22";
  }));

  send("setOnlineStatus", false);
  ASSERT_TRUE(logs("offline"));
  EXPECT_EQ(read_file(daemon / "/pinned"), "kept here");
  EXPECT_ANY_THROW(read_file(daemon / "/remote"));
  write_file(daemon / "/new", tree["/new"] = "written offline");

  send("setOnlineStatus", true);
  const auto message = nlohmann::json::parse(client.receive().value());
  EXPECT_EQ(message["command"], "progressFileUpload");
  EXPECT_EQ(message["value"]["path"], "/new");
  EXPECT_TRUE(arrives(tree));
}
