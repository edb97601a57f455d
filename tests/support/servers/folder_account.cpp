#include "support/servers/folder_account.h"

#include <gtest/gtest.h>

#include "support/backend_driver.h"
#include "support/eventually.h"

namespace fs = std::filesystem;

FolderAccount::FolderAccount() {
  fs::create_directory(data_folder());
  // A server that root starts works as another user.
  fs::permissions(data_folder(), fs::perms::all);
}

Tree FolderAccount::tree() {
  Tree found;
  const auto read_undisturbed = [&] {
    try {
      found = read_tree(data_folder());
      return true;
    } catch (const std::runtime_error&) {
      return false;  // an entry went away while it was read
    }
  };
  return eventually(read_undisturbed) ? found : read_tree(data_folder());
}

void FolderAccount::replace(const std::string& path, const std::string& content) const {
  const std::string target = data_folder() + path;
  const std::string written = target + ".new";
  write_file(written, content);
  fs::permissions(written, fs::perms::all);
  fs::last_write_time(written, fs::last_write_time(target) - std::chrono::seconds(100));
  fs::rename(written, target);
}

void expect_versions_told_apart(FolderAccount& account, BackendDriver& backend) {
  constexpr int64_t SIZE = 3 << 20;
  write_file(account.data_folder() + "/v", random_bytes(SIZE));
  backend.names("");
  const auto version_read_at = [&](int64_t offset) {
    backend.connection().close(backend.volume_path("/v"));  // so that a new transfer begins
    std::string bytes;
    EXPECT_TRUE(backend.download("/v", offset, 1000, bytes).success()) << offset;
    return backend.connection().downloaded_version(backend.volume_path("/v"));
  };
  const std::string first = version_read_at(0);
  EXPECT_NE(first, "");
  EXPECT_EQ(version_read_at(2 << 20), first);
  account.replace("/v", random_bytes(SIZE, 2));
  EXPECT_NE(version_read_at(2 << 20), first);
}

void FolderAccount::start(const Arguments& command) {
  command_ = command;
  come_back();
}

void FolderAccount::come_back() { server_.emplace(command_).wait_for_port(port_); }

std::optional<pid_t> FolderAccount::server_pid() const {
  return server_ ? std::optional(server_->pid()) : std::nullopt;
}
