// An account on a server that a test controls: all that the contract suite, or a test of the
// mounted daemon, needs to know about one kind of service. Each object starts out empty.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "core/connection.h"
#include "support/files.h"

class TestAccount {
 public:
  virtual ~TestAccount() = default;

  // The daemon's key=value arguments, "type" among them.
  virtual Options options() const = 0;
  // What the host answers to the prompts of one start, in order.
  virtual std::deque<std::string> answers() const = 0;

  // The volume path of the empty folder to work in, such as "/bucket"; empty for the root.
  virtual std::string folder() const { return ""; }
  // The options that make `path`, a folder below `folder()`, the volume's root.
  virtual Options options_rooted_at(const std::string& path) const {
    Options rooted = options();
    rooted["remotePath"] += folder() + path;
    return rooted;
  }

  // What the server holds below `folder()`, found out without the back-end. Folder markers show as
  // their folders, and the trash does not show.
  virtual Tree tree() = 0;

  // An outage that also cuts the open connections, and its end at the same address.
  virtual void go_down() = 0;
  virtual void come_back() = 0;

  // --- Where services differ ---

  // Enough entries for a listing of three pages.
  virtual int entries_to_page() const { return 12; }
  // False for a name that the service itself can't store.
  virtual bool can_store_name(const std::string&) const { return true; }
  // False where the option "remotePath" has no effect.
  virtual bool has_remote_root() const { return true; }
  // False where deleting what is not there counts as done.
  virtual bool reports_missing_on_delete() const { return true; }

  // Has the service answer every change as a busy one does, or no longer. `busy_pause` is the
  // "Retry-After" that it then sends (zero for none), and empty where the server can't be busy.
  virtual void set_busy(bool) {}
  virtual std::optional<std::chrono::seconds> busy_pause() const { return std::nullopt; }
};
