#include "volume/mofs.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <filesystem>
#include <queue>
#include <stdexcept>

#include "backends/backends.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/private_files.h"
#include "platform/processes.h"
#include "volume/volume_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr char SUPPORT_FOLDER_IN_HOME[] = "/Library/Application Support/Morrowlane";
constexpr int64_t REFRESH_SECONDS = 3;
constexpr std::string_view TRASH_FOLDER = "/.Trashes";
constexpr std::string_view QUARANTINE_ATTRIBUTE = "com.apple.quarantine";
// It asks for many names that don't exist, and lists a folder anyway before it shows it.
constexpr char FILE_MANAGER[] = "Finder";

// The system would make these on every volume, and they have no business on a server.
bool is_system_folder(std::string_view path) {
  return path == TRASH_FOLDER || path.starts_with("/.TemporaryItems") ||
         path.starts_with("/.fseventsd");
}

std::string default_support_folder() {
  const std::string home = platform::home_folder();
  if (home.empty()) throw std::runtime_error("There is no home folder: give \"cacheLocation\"");
  const std::string folder = home + SUPPORT_FOLDER_IN_HOME;
  std::error_code shows_later;
  fs::create_directories(dirname_from_path(folder), shows_later);
  return folder;
}

}  // namespace

MoFS* MoFS::instance() {
  static MoFS* const instance_ = new MoFS;
  return instance_;
}

MoFS::~MoFS() {
  // Their threads use the two globals for as long as they run.
  repo.reset();
  working_copy.reset();
  own_files_db_.reset();
  files_db = nullptr;
  connection.reset();
  if (own_host_link_) host_link = nullptr;
}

void MoFS::load_options() {
  for (const std::string& raw : raw_options) {
    const size_t equals = raw.find('=');
    if (equals == std::string::npos) continue;
    options[raw.substr(0, equals)] = raw.substr(equals + 1);
    print_error(masked_option(raw));
  }
}

std::string MoFS::option(const std::string& key) const {
  const auto found = options.find(key);
  return found == options.end() ? "" : found->second;
}

// A folder that can't be made shows when the database in it is opened.
std::string MoFS::make_account_folder() const {
  const std::string name = option("type") + "-" + option("id");
  if (contains(name, "/")) throw std::runtime_error("An account's \"id\" can't hold a \"/\"");
  std::string support_folder = option("cacheLocation");
  std::error_code error;
  if (support_folder.empty()) {
    support_folder = default_support_folder();
    ::mkdir(support_folder.c_str(), 0755);
  } else if (!fs::is_directory(support_folder, error)) {
    // A mistyped one would put the account where nobody looks for it.
    throw std::runtime_error("The cacheLocation \"" + support_folder + "\" is not a folder");
  }
  const std::string account_folder = support_folder + "/" + name;
  platform::make_private_folder(account_folder);
  return account_folder;
}

int MoFS::init() {
  curl_global_init(CURL_GLOBAL_ALL);
  auto backend = make_connection(option("type"));
  if (!backend) return 1;
  init(std::move(backend));
  return 0;
}

void MoFS::init(std::unique_ptr<Connection> backend) {
  backend->check_options(options);
  const std::string account_folder = make_account_folder();
  const std::string mount_path = option("mountPath");
  const bool signs_in = !options.contains("deferAuthorization");
  options.try_emplace("type");
  options.try_emplace("id");
  last_time = now_seconds();

  // The database's threads ask the back-end for its limits and options from the start.
  connection = std::move(backend);
  connection->options = options;
  connection->account_folder = account_folder;
  if (!host_link) {
    own_host_link_ = std::make_unique<HostLink>(mount_path);
    host_link = own_host_link_.get();
  }
  own_files_db_ =
      std::make_unique<FilesDB>(account_folder, account_folder + "/", mount_path, connection.get());
  files_db = own_files_db_.get();
  working_copy = std::make_unique<WorkingCopy>(account_folder);
  repo = std::make_unique<Repo>(account_folder, mount_path);

  connection->finish_setup();
  if (signs_in) connection->ensure_authorization();
  if (!option("remotePath").empty()) connection->set_root_id(option("remotePath"));
  log_info("Max cache filesize [bytes]: ", connection->cache_max_filesize());
  log_info("Max cache size [bytes]: ", connection->cache_max_size());

  working_copy->set_connection(connection.get());
  repo->set_working_copy(working_copy.get());
  repo->set_connection(connection.get());
  working_copy->start();
  stall_logger.start();
  if (signs_in) repo->pull("/");
}

bool MoFS::is_refresh_overdue() const { return last_time < now_seconds() - REFRESH_SECONDS; }

int MoFS::getattr_(const char* path, struct stat* st) {
  const int number = next_log_id();
  const std::string_view whole = path;
  if (whole == TRASH_FOLDER) return -ENOENT;
  // The kernel looks every component up before it makes a call, so this answers them all.
  if (has_name_too_long(whole)) return -ENAMETOOLONG;
  stall_logger.begin_op(number, "getattr_() stalling");

  int result = working_copy->getattr_(path, st);
  const auto is_overdue_folder = [&] {
    return result == 0 && S_ISDIR(st->st_mode) && basename_from_path(whole) != RELOAD_PROBE &&
           is_refresh_overdue();
  };
  if (whole.size() > 2 && is_overdue_folder()) last_time = now_seconds();

  // A folder that was never listed answers with EIO, and its first listing is worth its wait.
  if (result == -EIO || (result == -ENOENT && caller_name() != FILE_MANAGER)) {
    repo->pull(std::string(parent_key(whole)).c_str());
    result = working_copy->getattr_(path, st);
  }
  // A folder that looks changed is read again by the file manager, and that refreshes it.
  if (is_overdue_folder()) st->st_mtime = now_seconds();

  stall_logger.finish_op(number);
  return result;
}

int MoFS::readdir_(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                   fuse_file_info* fi) {
  // A folder that was deleted while open has no path.
  if (offset == 0 && path) {
    try {
      if (mofs_online) connection->ensure_authorization();
    } catch (...) {
      // What is stored can be listed without the server.
    }
    if (repo->pull(path) != 0) print_error("error pulling ", path);
  }
  last_time = now_seconds();
  return working_copy->readdir_(path, buffer, fill, offset, fi);
}

void MoFS::report_connected() {
  if (!connected.exchange(true)) host_link->tell_ui("MORROWLANE_CONNECT_PROGRESS:drive_connected");
}

int MoFS::opendir_(const char* path, fuse_file_info* fi) {
  const int result = working_copy->opendir_(path, fi);
  report_connected();
  return result;
}

int MoFS::statfs_(const char* path, struct statvfs* figures) {
  const int result = working_copy->statfs_(path, figures);
  report_connected();
  return result;
}

int MoFS::mkdir_(const char* path, mode_t mode) {
  return is_system_folder(path) ? -EPERM : working_copy->mkdir_(path, mode);
}

int MoFS::getxattr_(const char* path, const char* name, char* value, size_t size,
                    uint32_t position) {
  if (name == QUARANTINE_ATTRIBUTE) return -EPERM;
  return working_copy->getxattr_(path, name, value, size, position);
}

void loadFolder(const std::string& key) {
  log_http("Loading ", files_db->get_repo_object(key).value_or(RepoObject()).id, " -- ", key);
  files_db->refresh(key);
}

void loadContent(const std::string& key) {
  for (std::queue<std::string> folders({key}); !folders.empty(); folders.pop()) {
    loadFolder(folders.front());
    for (const RepoObject& entry : files_db->get_dir(folders.front())) {
      const std::string& name = entry.name;
      if (entry.isdir == KIND_FILE || name == "." || name == ".." || name == ".morrowlane")
        continue;
      folders.push(folders.front() + "/" + name);
    }
  }
}
