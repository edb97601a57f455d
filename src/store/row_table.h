// Every row, in memory, with the indexes that the queue needs. The FILES table follows at `write`.
// FilesDB::db_mutex guards it.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "store/row.h"

class RowTable {
 public:
  // Keys by the time at which they are due.
  using Agenda = std::set<std::pair<Milliseconds, std::string>>;

  // See Connection::folded_name.
  using NameFolder = std::function<std::string(const std::string&)>;

  // True when the table was of a version that kept extended attributes on the cache files.
  bool load(Database& database, NameFolder fold_name);
  // Writes the rows that changed; `mark_saved` forgets them once the transaction has committed.
  void write(Database& database) const;
  void mark_saved() { unsaved_.clear(); }
  bool is_saved() const { return unsaved_.empty(); }

  // The pointer lasts until the key is erased.
  const Row* find(std::string_view key) const;
  // The same, but null for a vacated name.
  const Row* find_live(std::string_view key) const;
  void put(const std::string& key, Row row);
  void erase(const std::string& key);

  // Changes the row, if there is one.
  template <typename Edit>
  void update(const std::string& key, Edit edit) {
    const Row* found = find(key);
    if (!found) return;
    Row row = *found;
    edit(row);
    put(key, std::move(row));
  }

  std::vector<std::string> children(const std::string& folder) const;
  bool has_live_children(const std::string& folder) const;
  // Everything below `folder`, parents first.
  std::vector<std::string> descendants(const std::string& folder) const;
  // The same, after `key` itself.
  std::vector<std::string> subtree(const std::string& key) const;
  std::vector<std::string> awaiting(int64_t change) const;
  std::vector<std::string> set_aside() const;
  // The other keys of its folder, vacated ones too, that the server can't tell from `key`.
  std::vector<std::string> namesakes(const std::string& key) const;

  const Agenda& uploads() const { return uploads_; }
  const Agenda& downloads() const { return downloads_; }
  uint64_t cached_bytes() const { return cached_bytes_; }
  // Of these, the ones that are kept offline.
  uint64_t kept_bytes() const { return kept_bytes_; }

 private:
  void index(const std::string& key, const Row& row, bool add);
  void index_name(const std::string& key, bool add);
  // Empty where the server tells all names apart.
  std::string folded_key(const std::string& key) const;

  std::map<std::string, Row, std::less<>> rows_;
  std::set<std::string> unsaved_;
  Agenda uploads_;
  Agenda downloads_;
  std::set<std::pair<int64_t, std::string>> awaiting_;
  NameFolder fold_name_;
  std::set<std::pair<std::string, std::string>> folded_keys_;  // each with its key
  uint64_t cached_bytes_ = 0;
  uint64_t kept_bytes_ = 0;
};
