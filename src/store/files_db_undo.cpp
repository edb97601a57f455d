// Taking back a change that the server has refused for good.
//
// Later changes that rest on it would hit the wrong entries, so they are taken back too, the latest
// first. No content is given up: what stands in the way gets another name. Deleted and replaced
// files come back with the next listing, which follows at once.
#include <algorithm>
#include <ranges>

#include "core/log.h"
#include "core/paths.h"
#include "store/files_db.h"

namespace {

std::string failure_message(const Change& change) {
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
  for (const Change& change : changes | std::views::reverse) {
    journal_.set_state(change.number, Change::UNDONE);
    if (change.state != Change::OWED) continue;
    touched.push_back(change.path);
    if (change.operation == OP_WRITE) {
      undo_mkdir(change);
    } else {
      touched.push_back(change.is_rename()
                            ? undo_rename(change, awaits)
                            : undo_unlink(change, awaits, is_brought_by_rename(changes, change)));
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

// These two return the key of what had to make way. Each moves only what its change moved: an
// entry that has taken a name since is new, and keeps it.
std::string FilesDB::undo_unlink(const Change& change, int64_t awaits, bool brought_by_rename) {
  const Row* successor = rows_.find_live(change.path);
  // A file that an earlier rename brought here goes back with that rename's undo, and leaves a new
  // entry of the name where it is. A folder comes back here first, for the undos of the changes
  // below it.
  if (successor && !change.isdir && brought_by_rename) return change.path;
  if (successor && !successor->is_folder() && !change.isdir) {
    // A new file of that name replaces the old one, which is all that was wanted.
    rows_.update(change.path, [&](Row& row) {
      row.id = change.id;
      row.offered = true;
    });
    return change.path;
  }

  const std::string displaced = make_way(change.path, awaits);
  if (change.isdir) {
    Row folder;
    folder.id = change.id;
    folder.isdir = KIND_FOLDER;
    folder.permissions = LISTED_PERMISSIONS;
    folder.mtime = change.mtime;
    folder.awaits = awaits;
    rows_.put(change.path, folder);
  }
  return displaced;
}

std::string FilesDB::undo_rename(const Change& change, int64_t awaits) {
  const std::string displaced = make_way(change.path, awaits);
  if (const Row* moved = rows_.find_live(change.target); moved && moved->id == change.id) {
    move_rows(change.target, change.path, awaits, awaits);
  } else {
    vacate(change.path, OP_RENAME_SRC, awaits);
  }
  return displaced;
}

// Whatever has taken the name since is new, so the server need not hear of its move.
std::string FilesDB::make_way(const std::string& key, int64_t awaits) {
  if (!rows_.find_live(key)) return key;
  std::string other = key + " (conflict)";
  for (int number = 2; rows_.find(other); ++number) other = concat(key, " (conflict ", number, ")");
  move_rows(key, other, awaits, awaits);
  report(key + " is kept as " + other);
  return other;
}
