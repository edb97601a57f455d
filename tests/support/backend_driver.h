// Sets up a back-end as the daemon does and calls it as the volume and the sync queue do, with the
// ids that earlier results and listings gave. It plays the host too.
//
// Paths are those below the folder that is worked in: "/a/f", and the empty path for that folder.
// `mutex_` guards `entries_`, which stands in for the database.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/connection.h"
#include "support/test_account.h"
#include "support/test_host.h"

class BackendDriver {
 public:
  // Both throw when the folder to work in can't be found.
  explicit BackendDriver(const TestAccount& account);
  BackendDriver(const Options& options, std::deque<std::string> answers, std::string folder = "");

  Connection& connection() { return *connection_; }
  TestHost& host() { return host_; }
  std::string volume_path(const std::string& path) const { return folder_ + path; }

  // The record of a path; a blank one when it is unknown.
  RepoObject entry(const std::string& path) const;
  void remember(const std::string& path, const RepoObject& entry);

  ConnectionResult list(const std::string& path, std::vector<RepoObject>& entries);
  ConnectionResult download(const std::string& path, int64_t offset, int64_t length,
                            std::string& bytes);
  ConnectionResult mkdir(const std::string& path);
  ConnectionResult upload(const std::string& path, const std::string& content);
  ConnectionResult upload(const std::string& path, std::shared_ptr<CacheFD> file,
                          CancelFlag* cancel = nullptr);
  ConnectionResult rename(const std::string& from, const std::string& to);
  ConnectionResult unlink(const std::string& path);

  // --- These throw when an operation fails ---

  // Makes the folders and files of `tree`.
  void create(const Tree& tree);
  // In the order of the alphabet, with "/" after a folder.
  std::vector<std::string> names(const std::string& path);
  std::string read(const std::string& path);
  // Lists and reads everything below `path`.
  Tree tree(const std::string& path = "");

 private:
  ConnectionResult list_volume_path(const std::string& path, std::vector<RepoObject>& entries);
  std::optional<RepoObject> stored_entry(const std::string& volume_path) const;
  std::string parent_id(const std::string& path);
  // The parent as `mkdir` and `rename` name it.
  std::string parent_address(const std::string& path);

  const std::string folder_;
  const TempFolder account_folder_;
  TestHost host_;
  mutable std::mutex mutex_;
  std::map<std::string, RepoObject> entries_;  // by volume path
  const std::unique_ptr<Connection> connection_;
};
