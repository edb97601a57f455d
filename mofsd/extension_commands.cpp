#include "extension_commands.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/host_link.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "store/files_db.h"
#include "volume/volume_paths.h"

namespace {

// The extension may name an entry by its volume path, or as the file manager sees it.
std::string key_of(const std::string& path) {
  std::string key = moved_path(path, host_link->mount_path(), "");
  if (key.ends_with('/')) key.pop_back();
  return folder_key_for(key);
}

void set_online_status(bool online) {
  mofs_online.set_enabled(online);
  log_info("The shell extension has switched the daemon ", online ? "online" : "offline");
}

void set_sync_state(const std::string& path, int state) {
  if (state < SYNC_NONE || state > SYNC_HELD) throw std::runtime_error("Unknown sync state");
  files_db->setSyncState(key_of(path), state);
}

}  // namespace

void run_extension_command(const std::string& command, const nlohmann::json& value) {
  if (command == "setOnlineStatus") return set_online_status(value);
  if (command == "setSyncState") return set_sync_state(value.at("path"), value.at("state"));
  throw std::runtime_error("Unknown command " + command);
}
