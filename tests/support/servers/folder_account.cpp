#include "support/servers/folder_account.h"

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

void FolderAccount::start(const Arguments& command) {
  command_ = command;
  come_back();
}

void FolderAccount::come_back() { server_.emplace(command_).wait_for_port(port_); }

std::optional<pid_t> FolderAccount::server_pid() const {
  return server_ ? std::optional(server_->pid()) : std::nullopt;
}
