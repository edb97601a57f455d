#include "store/row_table.h"

#include <algorithm>

#include "core/paths.h"
#include "core/text.h"

namespace {

// Follows "/" in byte order, so a folder's key with this appended ends its descendants.
constexpr char PAST_SLASH = '/' + 1;

// Hands `use` the stored fields in the order of the columns.
template <typename Key, typename AnyRow, typename Use>
void with_columns(Key& key, AnyRow& row, Use use) {
  use(key, row.id, row.mtime, row.size, row.isdir, row.sync_state, row.permissions, row.operation,
      row.dirty, row.last_poll, row.cache_file, row.cached_size, row.awaits, row.offered,
      row.server_mtime, row.server_size);
}

// A table made before rows told the server's figures from the volume's has neither column. The
// volume's figures were the server's as far as it then knew.
void add_server_columns(Database& database) {
  bool present = false;
  database.query("SELECT 1 FROM pragma_table_info('FILES') WHERE name = 'server_size'",
                 [&](const Database::Record&) { present = true; });
  if (present) return;
  database.run("ALTER TABLE FILES ADD COLUMN server_mtime INT");
  database.run("ALTER TABLE FILES ADD COLUMN server_size INT");
  database.run("UPDATE FILES SET server_mtime = mtime, server_size = size");
}

// Each attribute as its name, a zero byte, the length of its value in decimal, a zero byte and the
// value. A damaged text gives the attributes up to the damage.
std::string encode(const Attributes& attributes) {
  std::string text;
  for (const auto& [name, value] : attributes) {
    text.append(name).push_back('\0');
    text.append(std::to_string(value.size())).push_back('\0');
    text.append(value);
  }
  return text;
}

Attributes decode(std::string_view text) {
  Attributes attributes;
  while (!text.empty()) {
    const size_t name_end = text.find('\0');
    if (name_end == std::string_view::npos) break;
    const size_t length_end = text.find('\0', name_end + 1);
    if (length_end == std::string_view::npos) break;
    const auto length = parse_number<size_t>(text.substr(name_end + 1, length_end - name_end - 1));
    if (!length || *length > text.size() - length_end - 1) break;
    attributes.emplace(text.substr(0, name_end), text.substr(length_end + 1, *length));
    text.remove_prefix(length_end + 1 + *length);
  }
  return attributes;
}

// Before, they lay on the cache files, which were deleted when the cache made room.
bool add_attributes_column(Database& database) {
  bool present = false;
  database.query("SELECT 1 FROM pragma_table_info('FILES') WHERE name = 'attributes'",
                 [&](const Database::Record&) { present = true; });
  if (!present) database.run("ALTER TABLE FILES ADD COLUMN attributes TEXT");
  return !present;
}

template <typename Set>
void set_member(Set& set, typename Set::value_type value, bool member) {
  if (member) {
    set.insert(std::move(value));
  } else {
    set.erase(value);
  }
}

}  // namespace

bool RowTable::load(Database& database, NameFolder fold_name) {
  fold_name_ = std::move(fold_name);
  database.run(
      "CREATE TABLE IF NOT EXISTS FILES (path TEXT PRIMARY KEY, id TEXT, mtime INT, size INT,"
      " isdir INT, sync_state INT, permissions INT, operation TEXT, dirty INT, last_poll INT,"
      " cache_file TEXT, cached_size INT, awaits INT, offered INT, server_mtime INT,"
      " server_size INT, attributes TEXT) WITHOUT ROWID");
  add_server_columns(database);
  const bool attributes_were_on_cache_files = add_attributes_column(database);
  database.query("SELECT * FROM FILES", [this](const Database::Record& record) {
    std::string key;
    Row row;
    std::string attributes;
    with_columns(key, row, [&](auto&... fields) { record.into(fields..., attributes); });
    row.attributes = decode(attributes);
    index(key, row, true);
    index_name(key, true);
    rows_.emplace_hint(rows_.end(), std::move(key), std::move(row));
  });
  return attributes_were_on_cache_files;
}

void RowTable::write(Database& database) const {
  for (const std::string& key : unsaved_) {
    const Row* row = find(key);
    if (!row) {
      database.run("DELETE FROM FILES WHERE path = ?", key);
      continue;
    }
    with_columns(key, *row, [&](const auto&... fields) {
      database.run("REPLACE INTO FILES VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", fields...,
                   encode(row->attributes));
    });
  }
}

const Row* RowTable::find(std::string_view key) const {
  const auto found = rows_.find(key);
  return found == rows_.end() ? nullptr : &found->second;
}

const Row* RowTable::find_live(std::string_view key) const {
  const Row* row = find(key);
  return row && !row->vacated() ? row : nullptr;
}

void RowTable::put(const std::string& key, Row row) {
  if (row.open) row.open->key = key;
  const auto [place, added] = rows_.try_emplace(key);
  if (added) {
    index_name(key, true);
  } else {
    index(key, place->second, false);
  }
  place->second = std::move(row);
  index(key, place->second, true);
  if (!is_orphan(key)) unsaved_.insert(key);
}

void RowTable::erase(const std::string& key) {
  const auto found = rows_.find(key);
  if (found == rows_.end()) return;
  index(key, found->second, false);
  index_name(key, false);
  if (!is_orphan(key)) unsaved_.insert(key);
  rows_.erase(found);
}

void RowTable::index(const std::string& key, const Row& row, bool add) {
  const int64_t bytes = add ? row.cached_bytes() : -row.cached_bytes();
  cached_bytes_ += bytes;
  if (row.sync_state != SYNC_NONE) kept_bytes_ += bytes;
  if (is_orphan(key) || is_set_aside(key)) return;

  if (row.awaits != 0) {
    set_member(awaiting_, {row.awaits, key}, add);
  } else if ((row.operation == OP_WRITE && !row.is_folder()) || (row.streaming() && !row.open)) {
    // The latter is a stream that a crash has cut off, to be checked.
    set_member(uploads_, {row.schedule.due, key}, add);
  }
  if (row.sync_state == SYNC_REQUESTED) set_member(downloads_, {row.schedule.due, key}, add);
}

void RowTable::index_name(const std::string& key, bool add) {
  std::string folded = folded_key(key);
  if (!folded.empty()) set_member(folded_keys_, {std::move(folded), key}, add);
}

std::string RowTable::folded_key(const std::string& key) const {
  const std::string name = key.starts_with('/') ? fold_name_(basename_from_path(key)) : "";
  return name.empty() ? "" : std::string(parent_key(key)) + '/' + name;
}

std::vector<std::string> RowTable::namesakes(const std::string& key) const {
  std::vector<std::string> keys;
  const std::string folded = folded_key(key);
  for (auto at = folded_keys_.lower_bound({folded, ""});
       at != folded_keys_.end() && at->first == folded; ++at) {
    if (at->second != key) keys.push_back(at->second);
  }
  return keys;
}

std::vector<std::string> RowTable::children(const std::string& folder) const {
  std::vector<std::string> keys;
  const std::string prefix = folder + '/';
  auto at = rows_.lower_bound(prefix);
  while (at != rows_.end() && at->first.starts_with(prefix)) {
    const size_t slash = at->first.find('/', prefix.size());
    if (slash == std::string::npos) {
      keys.push_back((at++)->first);
    } else {
      at = rows_.lower_bound(at->first.substr(0, slash) + PAST_SLASH);
    }
  }
  return keys;
}

bool RowTable::has_live_children(const std::string& folder) const {
  return std::any_of(rows_.lower_bound(folder + '/'), rows_.lower_bound(folder + PAST_SLASH),
                     [](const auto& entry) { return !entry.second.vacated(); });
}

std::vector<std::string> RowTable::descendants(const std::string& folder) const {
  std::vector<std::string> keys;
  std::for_each(rows_.lower_bound(folder + '/'), rows_.lower_bound(folder + PAST_SLASH),
                [&](const auto& entry) { keys.push_back(entry.first); });
  return keys;
}

std::vector<std::string> RowTable::subtree(const std::string& key) const {
  std::vector<std::string> keys = descendants(key);
  if (find(key)) keys.insert(keys.begin(), key);
  return keys;
}

std::vector<std::string> RowTable::set_aside() const {
  std::vector<std::string> keys;
  std::for_each(rows_.lower_bound("#"), rows_.lower_bound("$"),
                [&](const auto& entry) { keys.push_back(entry.first); });
  return keys;
}

std::vector<std::string> RowTable::awaiting(int64_t change) const {
  std::vector<std::string> keys;
  std::for_each(awaiting_.begin(), awaiting_.lower_bound({change + 1, ""}),
                [&](const auto& entry) { keys.push_back(entry.second); });
  return keys;
}
