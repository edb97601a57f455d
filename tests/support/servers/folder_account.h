// An account on a real server that serves a local folder, in which tests see what arrived.
#pragma once

#include <optional>

#include "support/child_process.h"
#include "support/test_account.h"

class BackendDriver;

class FolderAccount : public TestAccount {
 public:
  static constexpr char USER[] = "tester";
  static constexpr char PASSWORD[] = "open: s3same%41@";

  std::deque<std::string> answers() const override { return {PASSWORD}; }
  // May be called while the server is at work.
  Tree tree() override;
  void go_down() override { server_.reset(); }
  void come_back() override;

  // The served folder.
  std::string data_folder() const { return home_ / "data"; }
  // As another client does: a file of that content takes the place of the one at `path`. It is
  // dated apart from it by more than a second, and earlier: a web server shows a time that lies
  // ahead as the time of the request.
  void replace(const std::string& path, const std::string& content) const;
  int port() const { return port_; }

 protected:
  FolderAccount();
  // Starts the server; `come_back` does so again.
  void start(const Arguments& command);
  // Nothing while it is down.
  std::optional<pid_t> server_pid() const;

  const TempFolder home_;

 private:
  const int port_ = free_port();
  Arguments command_;
  std::optional<ChildProcess> server_;
};

// Expects the back-end to name the version that each download read, and to give another file at
// the same path, of the same size, another name.
void expect_versions_told_apart(FolderAccount& account, BackendDriver& backend);
