// An account on a real server that serves a local folder, in which tests see what arrived.
#pragma once

#include <optional>

#include "support/child_process.h"
#include "support/test_account.h"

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
