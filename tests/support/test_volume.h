// The working copy, the refresher and a real database over a MemoryConnection, on a TestClock, and
// driven as the kernel drives them. Without `start_workers` the queue moves only when it is told
// to.
#pragma once

#include <fcntl.h>

#include <memory>
#include <string>

#include "store/files_db.h"
#include "support/history.h"
#include "support/memory_connection.h"
#include "support/test_clock.h"
#include "support/test_host.h"
#include "volume/repo.h"
#include "volume/working_copy.h"

class TestVolume {
 public:
  // `entries` are on the server from the start.
  explicit TestVolume(Habits habits = BY_PATH, const Tree& entries = {});
  ~TestVolume();

  WorkingCopy* operator->() { return copy_.get(); }
  Repo& repo() { return *repo_; }
  std::string account_folder() const { return folder_ / "account"; }

  // Released when it goes out of scope.
  class File {
   public:
    // With O_CREAT, a missing file is made.
    File(TestVolume& volume, const std::string& path, int flags);
    ~File() { close(); }

    int error() const { return error_; }
    int write(const std::string& bytes, int64_t offset);
    // The bytes, or "error" and the result.
    std::string read(int64_t offset = 0, size_t size = 1 << 16);
    int close();

    fuse_file_info info{};

   private:
    TestVolume& volume_;
    std::string virtual_path_;  // any other file is found by its handle alone
    int error_ = 0;
    bool open_ = false;
  };

  // Looks up each component, listing its folder after a miss. 0 or -errno.
  int look_up(const std::string& path, struct stat* st = nullptr);
  std::string read(const std::string& path) { return File(*this, path, O_RDONLY).read(); }
  std::vector<std::string> names(const std::string& folder);
  // All that the volume shows.
  Tree tree(const std::string& folder = "");
  size_t cache_files() const;

  // Beside the model's verbs: "step" (one of the queue), "drain", "list", "down", "up", "crash".
  int apply(const Operation& operation);
  // Throws at the first step that fails.
  void run(const std::string& script);

  void start_workers(int count);
  // Advances the clock until nothing is owed. Throws when that never comes.
  void drain();

  // Keeps the account as a crash would leave it now; `restart` goes on from there.
  void freeze();
  bool is_frozen() const { return frozen_; }
  // What `restart` will find.
  std::filesystem::path frozen_account_folder() const { return folder_ / "frozen"; }
  void restart();

  TestClock clock;
  TestHost host;
  MemoryConnection server;

 private:
  void open();
  void close();

  TempFolder folder_;
  int workers_ = 0;
  std::atomic<bool> frozen_ = false;
  std::unique_ptr<FilesDB> files_;
  std::unique_ptr<WorkingCopy> copy_;
  std::unique_ptr<Repo> repo_;
};
