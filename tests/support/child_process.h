// Programs that a test starts: servers, tools and the daemon itself.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "support/files.h"

using Arguments = std::vector<std::string>;

// Runs in a process group of its own, which is killed with this object. Its output goes to files,
// so it never blocks.
class ChildProcess {
 public:
  // `environment` holds NAME=value texts to add.
  explicit ChildProcess(const Arguments& arguments, const Arguments& environment = {});
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void write_input(const std::string& text);
  void close_input() { input_.reset(); }
  std::string output() const { return read_file(logs_ / "out"); }
  std::string errors() const { return read_file(logs_ / "err"); }

  // The exit status, or 128 plus the signal; nothing while it runs.
  std::optional<int> status();
  // Throws when it does not end.
  int wait();
  // Signals the group and waits.
  int stop(int signal = SIGKILL);

  // Throws, with what the program wrote, when it does not come to listen.
  void wait_for_port(int port);

 private:
  TempFolder logs_;
  Descriptor input_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end and returns its output. Throws when it fails.
std::string run_program(const Arguments& arguments);

// A port of 127.0.0.1 that stays this process's own, also while its server is down.
int free_port();
// Whether a server listens on a port of 127.0.0.1.
bool accepts_connections(int port);
