#include "support/backend_driver.h"

#include <algorithm>
#include <stdexcept>

#include "backends/backends.h"
#include "core/log.h"
#include "core/paths.h"
#include "store/cache_fd.h"

namespace {

constexpr int64_t LONGEST_READ = 1 << 20;
constexpr int FOLDER_TIME = 1'600'000'000;

void require(const ConnectionResult& result, const char* action, const std::string& path) {
  if (result.success()) return;
  throw std::runtime_error(concat("Can't ", action, " '", path, "': code ", result.error_code()));
}

}  // namespace

BackendDriver::BackendDriver(const TestAccount& account)
    : BackendDriver(account.options(), account.answers(), account.folder()) {}

BackendDriver::BackendDriver(const Options& options, std::deque<std::string> answers,
                             std::string folder)
    : folder_(std::move(folder)),
      host_(std::move(answers)),
      connection_(make_connection(options.at("type"))) {
  if (!connection_) throw std::runtime_error("There is no back-end " + options.at("type"));
  connection_->options = options;
  connection_->account_folder = account_folder_.path();
  connection_->stored_entry = [this](const std::string& path) { return stored_entry(path); };
  connection_->finish_setup();
  connection_->ensure_authorization();
  const std::string remote_path = connection_->option("remotePath");
  if (!remote_path.empty()) connection_->set_root_id(remote_path);

  for (size_t slash = folder_.find('/'); slash != std::string::npos;
       slash = folder_.find('/', slash + 1)) {
    std::vector<RepoObject> entries;
    require(list_volume_path(folder_.substr(0, slash), entries), "list the way to", folder_);
  }
  if (!folder_.empty() && !stored_entry(folder_)) require(NOT_FOUND, "find", folder_);
}

std::optional<RepoObject> BackendDriver::stored_entry(const std::string& volume_path) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(volume_path);
  return found == entries_.end() ? std::nullopt : std::optional(found->second);
}

RepoObject BackendDriver::entry(const std::string& path) const {
  return stored_entry(volume_path(path)).value_or(RepoObject());
}

void BackendDriver::remember(const std::string& path, const RepoObject& entry) {
  std::lock_guard lock(mutex_);
  RepoObject& stored = entries_[volume_path(path)] = entry;
  stored.path = volume_path(path);
  stored.name = basename_from_path(path);
}

std::string BackendDriver::parent_id(const std::string& path) {
  const std::string id = entry(std::string(parent_key(path))).id;
  return id.empty() && connection_->is_id_based() ? connection_->root_object_id() : id;
}

std::string BackendDriver::parent_address(const std::string& path) {
  return connection_->is_id_based() ? parent_id(path) : dirname_from_path(volume_path(path));
}

ConnectionResult BackendDriver::list_volume_path(const std::string& path,
                                                 std::vector<RepoObject>& entries) {
  const std::string id = stored_entry(path).value_or(RepoObject()).id;
  const ConnectionResult result = connection_->listdir(path, id, entries);
  if (!result.success()) return result;
  std::lock_guard lock(mutex_);
  for (RepoObject& entry : entries) {
    entry.path = path + "/" + entry.name;
    entries_[entry.path] = entry;
  }
  return result;
}

ConnectionResult BackendDriver::list(const std::string& path, std::vector<RepoObject>& entries) {
  return list_volume_path(volume_path(path), entries);
}

ConnectionResult BackendDriver::download(const std::string& path, int64_t offset, int64_t length,
                                         std::string& bytes) {
  const RepoObject file = entry(path);
  const std::string& key = file.download_url.empty() ? file.id : file.download_url;
  bytes.resize(length);
  int32_t got = 0;
  const ConnectionResult result =
      connection_->download(volume_path(path), key, bytes.data(), offset, length, file.size, &got);
  bytes.resize(result.success() ? got : 0);
  return result;
}

ConnectionResult BackendDriver::mkdir(const std::string& path) {
  const ConnectionResult result =
      connection_->mkdir(basename_from_path(path), parent_address(path), FOLDER_TIME);
  if (!result.success()) return result;
  RepoObject folder;
  folder.id = result.ro().id;
  folder.isdir = KIND_FOLDER;
  remember(path, folder);
  return result;
}

ConnectionResult BackendDriver::upload(const std::string& path, const std::string& content) {
  return upload(path, cache_file_with(content));
}

ConnectionResult BackendDriver::upload(const std::string& path, std::shared_ptr<CacheFD> file,
                                       CancelFlag* cancel) {
  RepoObject record = entry(path);
  if (record.path.empty()) record.id = make_temp_id();
  record.download_url.clear();
  record.size = file->size();
  remember(path, record);

  CancelFlag never = false;
  const ConnectionResult result = connection_->upload(volume_path(path), record.id, parent_id(path),
                                                      file, cancel ? cancel : &never);
  connection_->close(volume_path(path));
  if (!result.success()) return result;
  record.id = result.ro().id;
  record.size = file->size();
  remember(path, record);
  return result;
}

ConnectionResult BackendDriver::rename(const std::string& from, const std::string& to) {
  const RepoObject source = entry(from);
  const std::string old_path = volume_path(from);
  const std::string new_path = volume_path(to);
  const ConnectionResult result =
      connection_->rename(old_path, source.id, parent_address(from), new_path, parent_address(to),
                          source.isdir == KIND_FOLDER);
  if (!result.success()) return result;

  std::lock_guard lock(mutex_);
  for (auto [path, record] : std::map(entries_)) {
    if (!is_within(path, old_path)) continue;
    record.path = moved_path(path, old_path, new_path);
    record.name = basename_from_path(record.path);
    if (path == old_path && !connection_->is_id_based()) record.id.clear();
    connection_->close(path);
    connection_->close(record.path);
    entries_.erase(path);
    entries_[record.path] = record;
  }
  return result;
}

ConnectionResult BackendDriver::unlink(const std::string& path) {
  const RepoObject record = entry(path);
  const ConnectionResult result =
      connection_->unlink(volume_path(path), record.id, record.isdir == KIND_FOLDER);
  if (!result.success()) return result;
  connection_->close(volume_path(path));
  std::lock_guard lock(mutex_);
  entries_.erase(volume_path(path));
  return result;
}

void BackendDriver::create(const Tree& tree) {
  for (const auto& [path, content] : tree) {
    const bool is_folder = path.ends_with('/');
    require(is_folder ? mkdir(path.substr(0, path.size() - 1)) : upload(path, content), "create",
            path);
  }
}

std::vector<std::string> BackendDriver::names(const std::string& path) {
  std::vector<RepoObject> entries;
  require(list(path, entries), "list", path);
  std::vector<std::string> found;
  for (const RepoObject& entry : entries) {
    if (entry.virtualDirectory() || connection_->is_folder_marker(entry)) continue;
    found.push_back(entry.isdir == KIND_FOLDER ? entry.name + "/" : entry.name);
  }
  std::ranges::sort(found);
  return found;
}

std::string BackendDriver::read(const std::string& path) {
  const int64_t size = entry(path).size;
  std::string content;
  for (int64_t offset = 0; offset < size; offset += LONGEST_READ) {
    std::string piece;
    require(download(path, offset, std::min(LONGEST_READ, size - offset), piece), "read", path);
    content += piece;
  }
  connection_->close(volume_path(path));
  return content;
}

Tree BackendDriver::tree(const std::string& path) {
  Tree found;
  for (const std::string& name : names(path)) {
    const std::string child = path + "/" + name;
    const bool is_folder = name.ends_with('/');
    if (!found.emplace(child, is_folder ? "" : read(child)).second) {
      throw std::runtime_error("Listed twice: " + child);
    }
    if (is_folder) found.merge(tree(child.substr(0, child.size() - 1)));
  }
  return found;
}
