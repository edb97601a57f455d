// The folder creations, renames and deletions that the server is owed, in the order they were made.
// They are carried out in that order, so each one's paths are right when its turn comes.
// The CHANGES table follows at `write`. FilesDB::db_mutex guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/row.h"

struct Change {
  // A change that is no longer to be made keeps its place, because rows await its number.
  enum State : int { OWED, WITHDRAWN, UNDONE };

  int64_t number = 0;
  std::string operation;  // OP_WRITE for a new folder, OP_RENAME or OP_UNLINK
  int state = OWED;
  std::string path;
  std::string id;
  std::string parent_id;
  bool isdir = false;
  int64_t mtime = 0;
  // Set before the first request: from then on the server may have made the change.
  bool attempted = false;

  // Of a rename.
  std::string target;
  std::string target_parent_id;
  bool replaces = false;  // the server has a file at the target
  std::string replaced_id;
  std::string aside;   // where that file is put while it is in the way; empty once it is back
  bool moved = false;  // only the replaced file is left to delete

  Schedule schedule;  // in memory only

  bool is_rename() const { return operation == OP_RENAME; }
  // Of a file that a refused rename left aside: it goes back to where it was.
  bool is_put_back() const { return is_rename() && !aside.empty() && path == aside; }
  // Whether carrying it out changes what `remote_path` names.
  bool affects(std::string_view remote_path) const;
};

class Journal {
 public:
  void load(Database& database);
  void write(Database& database) const;
  void mark_saved() { unsaved_.clear(); }
  bool is_saved() const { return unsaved_.empty(); }

  // Returns the number that the change was given.
  int64_t append(Change change);
  void put(const Change& change);
  void erase(int64_t number);
  const Change* find(int64_t number) const;
  const Change* first() const { return changes_.empty() ? nullptr : &changes_.begin()->second; }
  int64_t next_number() const { return last_number_ + 1; }

  // Whether the server has not heard of the change, and no later one can rest on it.
  bool can_withdraw(int64_t number, const char* operation) const;
  void set_state(int64_t number, Change::State state);

  // Where the entry with this key lies on the server now; or, with `before`, where the entry lies
  // that had the key when the change of that number was made.
  std::string remote_path(std::string key, int64_t before = INT64_MAX) const;
  // Whether a rename that is still owed moves an entry to this very path.
  bool is_target(const std::string& path) const;
  // Whether the new folder of this temporary id is still to be made.
  bool owes_folder(const std::string& id) const;
  // The key of what lies at `path` on the server now, or once the change of number `after` is made;
  // nothing when it was deleted or replaced.
  std::optional<std::string> key_of(std::string path, int64_t after = 0) const;
  // The same, and the changes that name that entry learn its id.
  std::optional<std::string> assign_id(std::string path, const std::string& id);

  // The first change and the later ones that concern the same names. Their paths are given as
  // they would be had all the others come first.
  std::vector<Change> first_and_dependents() const;

 private:
  std::map<int64_t, Change> changes_;
  std::set<int64_t> unsaved_;
  int64_t last_number_ = 0;
  int64_t last_rename_ = 0;
};
