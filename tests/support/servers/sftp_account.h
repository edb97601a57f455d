// An account on a real OpenSSH server, signed in to with a key. A session starts in the served
// folder. While it lives, $HOME is a folder of its own, so that the user's ~/.ssh is left alone.
#pragma once

#include <string>

#include "support/servers/folder_account.h"

class SftpAccount : public FolderAccount {
 public:
  // `refused` names SFTP requests that the server denies, separated by commas: "write,close".
  explicit SftpAccount(const std::string& refused = "");
  ~SftpAccount() override;

  Options options() const override;
  std::deque<std::string> answers() const override { return {key_file()}; }
  void go_down() override;
  int entries_to_page() const override { return 210; }

  std::string key_file() const { return home_ / "user_key"; }
  std::string users_known_hosts() const { return home_ / ".ssh/known_hosts"; }
  // The server has one each of "ed25519" and "ecdsa". Gives it as a known_hosts line does.
  std::string host_key(const std::string& type) const;
  // Takes effect when the server comes back.
  void change_host_keys();

  // Signals the processes that serve the open connections.
  void signal_sessions(int signal) const;
  // What the processes that serve the open connections have read so far: files, and the few bytes
  // of the requests.
  int64_t bytes_read() const;
  // How many times the processes that serve the open connections have the file `path` open.
  int opened(const std::string& path) const;
  // From then on the server signs users in, but has no SFTP subsystem for them.
  void come_back_without_sftp();
  // From then on the server signs users in, and cuts the connection when SFTP is to start.
  void come_back_cutting_sftp();
  // Back to the server as it began.
  void come_back_with_sftp();

 private:
  Arguments server_command(const std::string& subsystem_setting) const;
  void come_back_with(const std::string& subsystem_setting);

  const std::string real_home_;
  const std::string sftp_setting_;
};
