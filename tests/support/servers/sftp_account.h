// An account on a real OpenSSH server, signed in to with a key. While it lives, $HOME is a folder
// of its own, so that the user's known_hosts file is left alone.
#pragma once

#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/test_account.h"

class SftpAccount : public TestAccount {
 public:
  // `refused` names SFTP requests that the server denies, separated by commas: "write,close".
  explicit SftpAccount(std::string refused = "");
  ~SftpAccount() override;

  Options options() const override;
  std::deque<std::string> answers() const override { return {key_file()}; }
  Tree tree() override { return read_tree(root()); }
  void go_down() override;
  void come_back() override;
  int entries_to_page() const override { return 210; }

  // The server's folder, in which a session also starts.
  std::string root() const { return folder_ / "root"; }
  std::string home() const { return folder_.path(); }
  std::string key_file() const { return folder_ / "user_key"; }
  // The server has one of the types "ed25519" and "ecdsa" each. Gives the type and the key.
  std::string host_key(const std::string& type) const;
  // Takes effect when the server comes back.
  void change_host_keys();

  // Signals the processes that serve the open connections.
  void signal_sessions(int signal) const;

 private:
  const TempFolder folder_;
  const std::string refused_;
  const std::string real_home_;
  const int port_ = free_port();
  std::optional<ChildProcess> server_;
};
