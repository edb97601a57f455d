// The built mofsd on a mount point and an account folder of its own, both of which outlast a
// restart. It leaves no process and no mount behind.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/connection.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/test_account.h"

class Daemon {
 public:
  // Nothing runs until `launch` or `start`.
  explicit Daemon(Options account_options, std::deque<std::string> prompt_answers = {});
  explicit Daemon(const TestAccount& account) : Daemon(account.options(), account.answers()) {}
  ~Daemon();

  // Runs the daemon and gives it the answers; its input stays open.
  void launch();
  // Both throw, with what the daemon wrote, when it does not come to mount.
  void start();
  void wait_until_mounted();
  // Leaves the dead mount in place, as a crash does.
  void kill();
  // Unmounts as a user would, and returns the exit status.
  int stop();

  ChildProcess& process() { return *process_; }
  std::string home() const { return folder_.path(); }
  // The local name of a volume path.
  std::string operator/(const std::string& path) const { return mount_point + path; }
  // Also true of a dead mount.
  bool is_mounted() const;

  // What follows `prefix` in each line of standard output that begins with it.
  std::vector<std::string> lines(const std::string& prefix) const;
  // The first of them. Throws when none comes.
  std::string wait_for_line(const std::string& prefix);

 private:
  void check_for_crash();

  const TempFolder folder_;
  std::unique_ptr<ChildProcess> process_;

 public:
  // --- What the next `launch` uses ---

  Options options;
  std::deque<std::string> answers;
  // When this is empty the daemon chooses, and `wait_until_mounted` fills it in.
  std::string mount_point = folder_ / "mount";
  Arguments more_arguments;
  Arguments environment = {"HOME=" + home()};
  // A program to run the daemon through, with its arguments.
  Arguments wrapper;
};
