// The two FTP servers: between them they have both ways of listing, and TLS.
#pragma once

#include "support/servers/folder_account.h"

// pyftpdlib: MLSD, no TLS, and confined to its folder.
class FTPAccount : public FolderAccount {
 public:
  enum Rename { RENAMES_OVER_FILES, REFUSES_TAKEN_NAMES };

  // Each data connection at most at that speed, if it is not 0.
  explicit FTPAccount(int64_t bytes_per_second = 0, Rename rename = RENAMES_OVER_FILES);

  Options options() const override;

  // The commands so far, one a line.
  std::string commands() const { return read_file(home_ / "commands"); }
  // Has the server answer each of these commands ("RNFR MKD") with 450, "try again later".
  void set_busy_commands(const std::string& commands) { write_file(home_ / "busy", commands); }
  void set_busy(bool busy) override { set_busy_commands(busy ? "MKD RMD RNFR DELE STOR" : ""); }
  std::optional<std::chrono::seconds> busy_pause() const override {
    return std::chrono::seconds(0);
  }
};

// vsftpd: only LIST, refuses anything in the clear, and its login folder is not "/".
class FTPSAccount : public FolderAccount {
 public:
  // By default it demands that each data connection resumes the TLS session of the login.
  enum Tls { RESUMED_SESSIONS, ONLY_VERSION_1_3 };

  explicit FTPSAccount(Tls tls = RESUMED_SESSIONS);

  Options options() const override;
};
