#include <gmock/gmock.h>

#include "backends/backends.h"
#include "backends/servers/known_hosts.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "support/eventually.h"
#include "support/servers/sftp_account.h"
#include "support/test_host.h"

using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// libssh2 forgets to free its list of methods when it is asked for another one.
extern "C" const char* __lsan_default_suppressions() { return "leak:libssh2.so"; }

namespace {

constexpr char KEY_PROMPT[] = "MORROWLANE_AUTH_PRIVATEKEY";
constexpr char PASSWORD_PROMPT[] = "MORROWLANE_AUTH_PASSWORD:ann";
constexpr char NOT_AUTHENTICATED[] =
    "MORROWLANE_CONNECT_FAILURE:Could not authenticate to 127.0.0.1";

class SftpSignIn : public testing::Test {
 protected:
  // A child that ran the test anew would start servers of its own, and leave them behind.
  SftpSignIn() { GTEST_FLAG_SET(death_test_style, "fast"); }

  // From here on the server is one that wants each of `methods` in turn.
  void require(const Arguments& methods) {
    const int port = free_port();
    Arguments command = {"/usr/bin/python3", SUPPORT_FOLDER "/servers/ssh_sign_in_server.py",
                         std::to_string(port)};
    command.insert(command.end(), methods.begin(), methods.end());
    server.emplace(command);
    server->wait_for_port(port);
    options["port"] = std::to_string(port);
    options["username"] = "ann";
    options["authMethods"] = "password,keyboard-interactive";
  }

  std::unique_ptr<Connection> connect() {
    auto connection = make_connection("sftp");
    connection->options = options;
    connection->account_folder = account_folder.path();
    connection->finish_setup();
    connection->ensure_authorization();
    return connection;
  }

  // What the host was told on the way.
  std::vector<std::string> sign_in(const std::deque<std::string>& answers) {
    TestHost host(answers);
    EXPECT_TRUE(connect()->is_connected());
    return host.lines();
  }

  // Matches the host's lines together with the diagnostics.
  void expect_end(
      const std::deque<std::string>& answers, int status,
      const testing::Matcher<const std::string&>& output,
      const std::function<void(Connection&)>& once_connected = [](Connection&) {}) {
    const auto run = [&] {
      TestHost host(answers);
      set_exit_hook([&] { std::ranges::for_each(host.lines(), print_error_line); });
      once_connected(*connect());
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(status), output);
  }

  std::string known_name() { return "[127.0.0.1]:" + options["port"]; }

  SftpAccount account;
  Options options = account.options();
  const TempFolder account_folder;
  std::optional<ChildProcess> server;
};

TEST_F(SftpSignIn, ProtectedKeyAsksForItsPassphrase) {
  run_program({"ssh-keygen", "-p", "-a", "1", "-N", "open sesame", "-f", account.key_file()});
  const std::string first_prompt = "MORROWLANE_AUTH_PASSWORD:" + options["username"];
  EXPECT_THAT(sign_in({account.key_file(), "open sesame"}), ElementsAre(KEY_PROMPT, first_prompt));
  expect_end(
      {account.key_file(), "wrong"}, 0,
      HasSubstr(concat("MORROWLANE_CONNECT_FAILURE:Incorrect SSH Key Password for 127.0.0.1\n",
                       NOT_AUTHENTICATED)));
  mofs_v5 = false;
  EXPECT_THAT(sign_in({account.key_file(), "wrong", "open sesame"}),
              ElementsAre(KEY_PROMPT, first_prompt, "MORROWLANE_PROMPT:Enter password for key"));
}

TEST_F(SftpSignIn, AgentIsAskedFirstAndForEachOfItsKeys) {
  const std::string socket = account_folder / "agent";
  ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
  options["authMethods"] = "publickey,agent";
  EXPECT_THAT(sign_in(account.answers()), ElementsAre(KEY_PROMPT)) << "without an agent";

  const ChildProcess agent({"ssh-agent", "-D", "-a", socket});
  ASSERT_TRUE(eventually([&] { return contains(agent.output(), "SSH_AUTH_SOCK"); }));
  run_program({"ssh-keygen", "-t", "ed25519", "-N", "", "-f", account_folder / "unknown"});
  run_program({"ssh-add", account_folder / "unknown", account.key_file()});
  EXPECT_THAT(sign_in({}), IsEmpty());
}

TEST_F(SftpSignIn, OnlyTheLegacyHostIsAskedForAnotherPassword) {
  require({"password"});
  EXPECT_THAT(sign_in({"secret"}), ElementsAre(PASSWORD_PROMPT));
  expect_end({"wrong", "secret"}, 0, HasSubstr(NOT_AUTHENTICATED));

  mofs_v5 = false;
  const std::string again = "MORROWLANE_PROMPT_PASSWORD:ann@127.0.0.1";
  EXPECT_THAT(sign_in({"wrong", "", "secret"}), ElementsAre(PASSWORD_PROMPT, again, again));
  expect_end({"1", "2", "3", "secret"}, 0, HasSubstr(NOT_AUTHENTICATED));
}

TEST_F(SftpSignIn, ServerMayWantTwoMethodsOrNone) {
  mofs_v5 = false;
  require({"password", "keyboard-interactive"});
  EXPECT_THAT(
      sign_in({"secret", "secret", "123456"}),
      ElementsAre(PASSWORD_PROMPT, PASSWORD_PROMPT, "MORROWLANE_PROMPT:Verification code: "));
  require({"none"});
  EXPECT_THAT(sign_in({}), IsEmpty());
}

TEST_F(SftpSignIn, FirstConnectionMustSucceed) {
  options["authMethods"] = "keyboard-interactive";
  expect_end({}, 0,
             AllOf(testing::ContainsRegex("Fingerprint: ([0-9A-F]{2} ){20}\n"),
                   HasSubstr("No supported authentication methods found!\nall done\n"),
                   HasSubstr(NOT_AUTHENTICATED)));
  account.go_down();
  expect_end({}, 2, "failed to connect\n");
  options["port"] = "no-such-service";
  expect_end({}, 1, HasSubstr("getaddrinfo: "));
}

TEST_F(SftpSignIn, RefusalOnReconnectingEndsTheProcess) {
  expect_end(account.answers(), 0, HasSubstr(NOT_AUTHENTICATED), [&](Connection& connection) {
    account.signal_sessions(SIGKILL);
    for (const char* name : {"finds the loss", "has no key"}) connection.mkdir(name, "/", 0);
  });
}

// Each try would ask the host again, and keep every operation waiting.
TEST_F(SftpSignIn, ReconnectingWithoutSftpEndsTheProcess) {
  const std::deque<std::string> keys = {account.key_file(), account.key_file()};
  const auto ending = AllOf(HasSubstr("Unable to init SFTP session"), HasSubstr(NOT_AUTHENTICATED));
  expect_end(keys, 0, ending, [&](Connection& connection) {
    account.come_back_without_sftp();
    for (const char* name : {"finds the loss", "finds no SFTP"}) connection.mkdir(name, "/", 0);
  });
}

// A lost line says nothing about the server, wherever it was lost.
TEST_F(SftpSignIn, ReconnectingGoesOnAfterALineCutWhileSftpStarts) {
  constexpr int GOES_ON = 3;
  const std::deque<std::string> keys(4, account.key_file());
  expect_end(keys, GOES_ON, HasSubstr("made after the cut"), [&](Connection& connection) {
    account.come_back_cutting_sftp();
    for (const char* name : {"finds the loss", "is cut off"}) connection.mkdir(name, "/", 0);
    account.come_back_with_sftp();
    if (connection.mkdir("after", "/", 0).success()) print_error("made after the cut");
    std::exit(GOES_ON);
  });
}

TEST_F(SftpSignIn, NewHostIsRecordedAndAChangedKeyGetsNoCredential) {
  sign_in(account.answers());
  sign_in(account.answers());
  EXPECT_EQ(read_file(account_folder / "known_hosts"),
            concat(known_name(), " ", account.host_key("ecdsa"), "\n"));

  account.go_down();
  account.change_host_keys();
  account.come_back();
  const std::string reason =
      "MORROWLANE_CONNECT_FAILURE:The host key of " + known_name() + " has changed";
  expect_end(account.answers(), 0, AllOf(HasSubstr(reason), Not(HasSubstr(KEY_PROMPT))));

  // The user accepts the new key with ssh, which prefers another type than libssh2 does.
  write_file(account.users_known_hosts(),
             concat(known_name(), " ", account.host_key("ed25519"), "\n"));
  run_program({"ssh-keygen", "-H", "-f", account.users_known_hosts()});
  sign_in(account.answers());
}

TEST_F(SftpSignIn, KnownHostsLinesAreReadAsOpenSshReadsThem) {
  const std::string key = std::string("\0\0\0\x04", 4) + "typeKEY";
  const std::string right = " type " + encode_base64(key) + " a comment\n";
  const std::string other = " another-type AAAA\n";
  const std::pair<std::string, std::string> cases[] = {
      {"a.example" + other + "nonsense\n\nb.example,A.example" + right, "known"},
      {"a.example" + other, "changed"},
      {"*.ex?mple" + other, "changed"},
      {"*.example,!a.*" + other, "new"},
      {"[a.example]:2222" + other + "#,a.example" + other + "|1|short|hash" + other, "new"},
      {"@cert-authority *" + other, "new"},
      {"@revoked *" + right + "a.example" + right, "revoked"},
  };
  for (const auto& [lines, expected] : cases) {
    const TempFolder folder;
    write_file(account.users_known_hosts(), lines);
    std::string verdict = KnownHosts("a.Example", "22", folder.path()).check(key);
    if (verdict.empty()) verdict = read_tree(folder.path()).empty() ? "known" : "new";
    EXPECT_THAT(verdict, testing::ContainsRegex("(^| )" + expected)) << lines;
  }
}

}  // namespace
