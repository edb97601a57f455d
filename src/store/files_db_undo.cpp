// Taking back a change that the server has refused for good.
//
// Later changes that rest on it would hit the wrong entries, so they are taken back too, the latest
// first. No content is given up: what stands in the way gets another name, and what a change
// deleted or replaced comes back as it was set aside, unsent bytes and all. The next listing
// follows at once.
#include <sys/stat.h>

#include <algorithm>
#include <ranges>

#include "core/log.h"
#include "core/paths.h"
#include "store/files_db.h"

namespace {

std::string failure_message(const Change& change) {
  if (change.is_put_back()) return change.target + " is kept as " + change.path;
  if (change.is_rename()) return "Could not rename " + change.path + " to " + change.target;
  return (change.operation == OP_UNLINK ? "Could not delete " : "Could not create ") + change.path;
}

// Whether an earlier one of the changes that are undone moved an entry to where `deletion` deletes.
// Their paths are the ones that the undo has adjusted, which the journal's are not.
bool is_brought_by_rename(const std::vector<Change>& changes, const Change& deletion) {
  return std::ranges::any_of(changes, [&](const Change& change) {
    return change.number < deletion.number && change.state == Change::OWED && change.is_rename() &&
           change.target == deletion.path;
  });
}

}  // namespace

void FilesDB::undo_first_change() {
  const std::vector<Change> changes = journal_.first_and_dependents();
  const int64_t awaits = changes.back().number;
  // The server's copies of deleted files that are still open stay where they are, wherever the
  // changes that are undone would have taken them.
  for (const auto& file : open_files_ | std::views::values) {
    if (!file->server_copy) continue;
    OpenFile::ServerCopy& copy = *file->server_copy;
    copy.key = journal_.remote_path(copy.key, copy.before);
    copy.before = changes.front().number;
  }
  std::vector<std::string> touched;
  undoing_ = {};
  for (const Change& change : changes | std::views::reverse) {
    journal_.set_state(change.number, Change::UNDONE);
    if (change.state != Change::OWED) continue;
    touched.push_back(change.path);
    if (change.operation == OP_WRITE) {
      undo_mkdir(change);
    } else if (change.is_rename()) {
      undo_rename(change, awaits, touched);
    } else {
      undo_unlink(change, awaits, is_brought_by_rename(changes, change), touched);
    }
  }
  for (auto& [key, row] : std::exchange(undoing_.returning, {})) {
    touched.push_back(make_way(key, awaits));
    put_back(key, std::move(row), awaits);
  }
  // What had to make way takes its own name again where that has come free.
  for (const auto& [own, now] : std::exchange(undoing_.displaced, {})) {
    const std::string place = concat(parent_key(now), "/", basename_from_path(own));
    // A name that a later change concerns stays as it is.
    if (rows_.find_live(place) || awaits_at(place) > awaits) {
      report(own + " is kept as " + now);
    } else {
      move_rows(now, place, awaits, awaits);
      touched.push_back(place);
    }
  }

  // New folders are still wanted where they now stand, but for one that was itself refused.
  const Change& refused = changes.front();
  for (const std::string& key : touched) {
    if (refused.operation != OP_WRITE || !is_within(key, refused.path)) retry_tree(key);
  }
  for (Visit& visit : visits_) visit.outdated = true;
  for (const Change& change : changes) {
    if (change.state != Change::OWED) continue;
    if (&change == &refused || change.operation != OP_WRITE) report(failure_message(change));
  }
}

void FilesDB::undo_mkdir(const Change& change) {
  const Row* folder = rows_.find_live(change.path);
  if (!folder) return;
  const bool was_deleted = folder->operation.empty();
  if (was_deleted && !rows_.has_live_children(change.path)) return discard(change.path);
  rows_.update(change.path, [](Row& row) { row.operation = OP_WRITE_ERROR; });
}

// These two add the keys of what had to make way to `touched`. Each moves only what its change
// moved: an entry that has taken a name since is new, and keeps it.
void FilesDB::undo_unlink(const Change& change, int64_t awaits, bool brought_by_rename,
                          std::vector<std::string>& touched) {
  // The journal learns the ids that earlier changes and uploads give.
  std::optional<Row> kept = take_set_aside(change.number);
  if (kept) kept->id = change.id;
  const Row* successor = rows_.find_live(change.path);
  // A file that an earlier rename brought here goes back with that rename's undo, and leaves a new
  // entry of the name where it is. A folder comes back here first, for the undos of the changes
  // below it.
  if (successor && !change.isdir && brought_by_rename) {
    if (kept) undoing_.returning.insert_or_assign(change.path, std::move(*kept));
    return touched.push_back(change.path);
  }
  if (successor && !successor->is_folder() && !change.isdir) {
    // A new file of that name replaces the old one, which is all that was wanted.
    if (kept) drop_content(*kept);
    rows_.update(change.path, [&](Row& row) {
      row.id = change.id;
      row.offered = true;
    });
    return touched.push_back(change.path);
  }

  touched.push_back(make_way(change.path, awaits));
  if (kept) {
    put_back(change.path, std::move(*kept), awaits);
  } else if (change.isdir) {
    Row folder;
    folder.id = change.id;
    folder.isdir = KIND_FOLDER;
    folder.permissions = LISTED_PERMISSIONS;
    folder.mtime = change.mtime;
    folder.awaits = awaits;
    rows_.put(change.path, folder);
  }
}

void FilesDB::undo_rename(const Change& change, int64_t awaits, std::vector<std::string>& touched) {
  touched.push_back(make_way(change.path, awaits));
  if (auto returning = undoing_.returning.extract(change.target)) {
    put_back(change.path, std::move(returning.mapped()), awaits);
  } else if (const Row* moved = rows_.find_live(change.target); moved && moved->id == change.id) {
    move_back(change.target, change.path, awaits);
  } else {
    vacate(change.path, OP_RENAME_SRC, awaits);
  }

  // The server may still have the replaced file where the rename put it aside.
  const int64_t replaced_awaits =
      change.aside.empty() || change.is_put_back() ? awaits : queue_put_back(change);
  std::optional<Row> replaced = take_set_aside(change.number);
  if (!replaced) return;
  if (!change.replaced_id.empty()) replaced->id = change.replaced_id;
  const Row* successor = rows_.find_live(change.target);
  if (successor && !successor->is_folder() && !replaced->is_folder()) {
    drop_content(*replaced);
    rows_.update(change.target, [&](Row& row) {
      row.id = replaced->id;
      row.offered = true;
      row.awaits = std::max(row.awaits, replaced_awaits);
    });
    return touched.push_back(change.target);
  }
  touched.push_back(make_way(change.target, awaits));
  put_back(change.target, std::move(*replaced), replaced_awaits);
}

// Returns the number of the change that moves the file back. Its own undo, should it be refused
// too, leaves the file where it is and says so.
int64_t FilesDB::queue_put_back(const Change& rename) {
  Change back;
  back.operation = OP_RENAME;
  // The undo has adjusted the target, and the file lies beside it.
  back.path = back.aside = concat(parent_key(rename.target), "/", basename_from_path(rename.aside));
  back.id = rename.replaced_id;
  back.parent_id = back.target_parent_id = rename.target_parent_id;
  back.isdir = rename.isdir;
  back.target = rename.target;
  const int64_t number = journal_.append(back);
  vacate(back.path, OP_RENAME_SRC, number);
  return number;
}

// Whatever has taken the name since is new, so the server need not hear of its move. Where it ends
// is decided once the whole undo is done.
std::string FilesDB::make_way(const std::string& key, int64_t awaits) {
  if (!rows_.find_live(key)) return key;
  std::string other = key + " (conflict)";
  for (int number = 2; rows_.find(other); ++number) other = concat(key, " (conflict ", number, ")");
  move_back(key, other, awaits);
  undoing_.displaced.emplace_back(key, other);
  return other;
}

// Moves rows for an undo, and with them what has made way among them.
void FilesDB::move_back(const std::string& from, const std::string& to, int64_t awaits) {
  move_rows(from, to, awaits, awaits);
  for (std::string& now : undoing_.displaced | std::views::values) {
    if (is_within(now, from)) now = moved_path(now, from, to);
  }
}

// Brings back an entry that was set aside. Its bytes are as the cache file has them now, since an
// open file that was deleted may have been written to since.
void FilesDB::put_back(const std::string& key, Row row, int64_t awaits) {
  row.awaits = awaits;
  if (row.is_folder()) {
    // Others may have filled it meanwhile.
    row.list_again();
    // A new folder is made by its own change, unless that was withdrawn.
    if (isTempID(row.id)) row.operation = journal_.owes_folder(row.id) ? OP_WRITE : OP_WRITE_ERROR;
  }
  if (!row.unsent()) return rows_.put(key, std::move(row));

  struct stat file;
  if (::stat(cache_path(row).c_str(), &file) != 0) {
    report("The changes to " + key + " are lost: its cache file is missing");
    if (isTempID(row.id)) return;
    row.operation.clear();
    row.cache_file.clear();
    row.cached_size = 0;
    if (row.knows_server_copy()) row.size = row.server_size;
    return rows_.put(key, std::move(row));
  }
  row.size = row.cached_size = file.st_size;
  if (row.operation == OP_WRITE) return queue_upload(key, std::move(row), 0);
  rows_.put(key, std::move(row));
}
