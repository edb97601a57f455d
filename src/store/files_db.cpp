#include "store/files_db.h"

#include <linux/limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "core/host_link.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "platform/attributes.h"
#include "platform/private_files.h"

namespace {

constexpr Milliseconds CACHE_SCAN_PERIOD = 20s;

[[noreturn]] void fail_to_open(const std::exception& error) {
  print_error("Can't open database: ", error.what());
  end_process(0);
}

Database open_database(const std::string& account_folder) try {
  platform::make_private_folder(account_folder);
  return Database(account_folder + "/mofs_files.db");
} catch (const std::exception& error) {
  fail_to_open(error);
}

RepoObject folder_named(const char* name) {
  RepoObject folder;
  folder.name = name;
  folder.isdir = KIND_FOLDER;
  folder.permissions = LISTED_PERMISSIONS;
  folder.size = 1;
  folder.mtime = now_seconds();
  return folder;
}

}  // namespace

FilesDB::FilesDB(const std::string& account_folder, std::string cache_folder, const std::string&,
                 Connection* connection)
    : connection_(connection),
      cache_folder_(std::move(cache_folder)),
      disk_room_(cache_folder_),
      recovered_folder_(account_folder + "/recovered"),
      database_(open_database(account_folder)) {
  try {
    load();
  } catch (const std::exception& error) {
    fail_to_open(error);
  }
  connection_->stored_entry = [this](const std::string& path) {
    Lock lock(db_mutex);
    const auto key = journal_.key_of(path);
    return key ? get_repo_object(*key) : std::nullopt;
  };
  cache_scan_ = std::make_unique<BackgroundThread>("Scanning the cache", CACHE_SCAN_PERIOD, [this] {
    Lock lock(db_mutex);
    evict_down_to(connection_->cache_max_size());
    save();
    return CACHE_SCAN_PERIOD;
  });
}

FilesDB::~FilesDB() {
  Lock lock(db_mutex);
  auto workers = std::exchange(workers_, {});
  for (Upload& upload : uploads_) upload.cancel = true;
  lock.unlock();
  workers.clear();
  prober_.reset();
  cache_scan_.reset();
  connection_->stored_entry = nullptr;
}

void FilesDB::load() {
  database_.transaction([this] {
    database_.run("CREATE TABLE IF NOT EXISTS SETTINGS (key TEXT PRIMARY KEY, value INT)");
    if (rows_.load(database_, std::bind_front(&Connection::folded_name, connection_))) {
      take_attributes_from_cache_files();
      // In the same transaction as the new column, which would otherwise stand for none.
      rows_.write(database_);
    }
    journal_.load(database_);
  });
  rows_.mark_saved();
  if (!rows_.find("")) {
    Row root;
    static_cast<RepoObject&>(root) = folder_named("");
    rows_.put("", root);
  }
  for (const std::string& key : rows_.descendants("")) recover(key);
  if (save()) {
    keep_stray_cache_files();
    drop_forgotten_pieces();
  }
}

// Also those of what a change set aside, since its undo brings it back.
void FilesDB::take_attributes_from_cache_files() {
  std::vector<std::string> keys = rows_.subtree("");
  std::ranges::copy(rows_.set_aside(), std::back_inserter(keys));
  for (const std::string& key : keys) {
    const Row& row = *rows_.find(key);
    if (!row.has_cache_file()) continue;
    const std::string path = cache_path(row);
    std::string names(XATTR_LIST_MAX, '\0');
    const int length = platform::list_attributes(path, names.data(), names.size(), XATTR_NOFOLLOW);
    if (length <= 0) continue;
    Attributes attributes;
    for (const std::string& name : Connection::split(names.substr(0, length - 1), '\0')) {
      std::string value(XATTR_SIZE_MAX, '\0');
      const int size =
          platform::get_attribute(path, name, value.data(), value.size(), 0, XATTR_NOFOLLOW);
      if (size >= 0) attributes.emplace(name, value.substr(0, size));
    }
    rows_.update(key, [&](Row& stored) { stored.attributes = std::move(attributes); });
  }
}

// Brings a row with unsent content in line with what a crash has left of it.
void FilesDB::recover(const std::string& key) {
  const Row* row = rows_.find(key);
  // A stream is judged by what the server has, once it can be asked.
  if (!row || !row->unsent() || row->streaming()) return;

  struct stat file;
  if (::stat(cache_path(*row).c_str(), &file) != 0) {
    if (errno != ENOENT) return;
    report("The changes to " + key + " are lost: its cache file is missing");
    return discard(key);
  }
  // Writes outrun the stored row. A file that is shorter was damaged, as by a power cut, and must
  // not replace the server's unasked.
  if (file.st_size < row->size) refuse_upload(key);
  rows_.update(key, [&](Row& stored) { stored.size = stored.cached_size = file.st_size; });
}

std::optional<Row> FilesDB::get(const std::string& key) {
  Lock lock(db_mutex);
  const Row* row = rows_.find(key);
  return row ? std::optional(*row) : std::nullopt;
}

std::optional<RepoObject> FilesDB::get_repo_object(const std::string& key) {
  Lock lock(db_mutex);
  const Row* row = rows_.find_live(key);
  if (!row) return std::nullopt;
  RepoObject entry = *row;
  entry.name = basename_from_path(key);
  return entry;
}

bool FilesDB::exists(const std::string& key) {
  Lock lock(db_mutex);
  return rows_.find_live(key);
}

std::vector<RepoObject> FilesDB::get_dir(const std::string& folder) {
  Lock lock(db_mutex);
  if (!has_entries(folder)) return {};
  const std::vector<std::string> keys = rows_.children(folder);
  std::vector<RepoObject> entries = {folder_named("."), folder_named("..")};
  entries.reserve(entries.size() + keys.size());
  for (const std::string& key : keys) {
    const Row* row = rows_.find_live(key);
    if (!row) continue;
    RepoObject& entry = entries.emplace_back(*row);
    entry.name = basename_from_path(key);
  }
  return entries;
}

bool FilesDB::has_entries(const std::string& folder) {
  Lock lock(db_mutex);
  return rows_.has_live_children(folder);
}

bool FilesDB::put(const std::string& key, Row row, bool persist) {
  Lock lock(db_mutex);
  rows_.put(key, std::move(row));
  return !persist || save();
}

bool FilesDB::save() {
  Lock lock(db_mutex);
  bool saved = write_unsaved();
  // The likely reason is a full disk, on which copies of what the server has can make room.
  if (!saved) evict_down_to(evictable_bytes() / 2);
  for (const std::string& path : std::exchange(dropped_files_, {})) unlink_data(path);
  return saved || write_unsaved();
}

bool FilesDB::save_durably() { return save() && database_.sync(); }

bool FilesDB::write_unsaved() {
  if (rows_.is_saved() && journal_.is_saved()) return true;
  // What it stored would be acknowledged and then lost.
  if (!database_.is_at_its_path()) {
    print_error("The database ", database_.path(), " was removed or replaced");
    end_process(0);
  }
  return run_guarded("Failed to execute statement", [this] {
    database_.transaction([this] {
      rows_.write(database_);
      journal_.write(database_);
    });
    rows_.mark_saved();
    journal_.mark_saved();
  });
}

std::pair<int64_t, int64_t> FilesDB::usage() {
  Lock lock(db_mutex);
  const auto setting = [this](const std::string& key) {
    int64_t value = -1;
    database_.query(
        "SELECT value FROM SETTINGS WHERE key = ?",
        [&](const Database::Record& record) { record.into(value); }, key);
    return value;
  };
  return {setting("quota_avail"), setting("quota")};
}

void FilesDB::update_usage(Usage usage) {
  Lock lock(db_mutex);
  database_.run("REPLACE INTO SETTINGS VALUES ('quota_avail', ?), ('quota', ?)",
                static_cast<int64_t>(usage.first), static_cast<int64_t>(usage.second));
}

void FilesDB::report(const std::string& message) {
  if (!host_link) return unreported_.push_back(message);
  host_link->tell_ui("MORROWLANE_BACKGROUND_MESSAGE:" + message);
}
