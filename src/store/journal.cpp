#include "store/journal.h"

#include <algorithm>
#include <ranges>

#include "core/paths.h"

namespace {

// Hands `use` the stored fields in the order of the columns.
template <typename AnyChange, typename Use>
void with_columns(AnyChange& c, Use use) {
  use(c.number, c.operation, c.state, c.path, c.id, c.parent_id, c.isdir, c.mtime, c.attempted,
      c.target, c.target_parent_id, c.replaces, c.replaced_id, c.aside, c.moved);
}

bool is_outstanding(const Change& change) { return change.state == Change::OWED && !change.moved; }

// Moves `path` as the change would. False when it deletes or replaces the entry there.
bool follow(const Change& change, std::string& path) {
  if (change.operation == OP_UNLINK) return !is_within(path, change.path);
  if (!change.is_rename()) return true;
  if (path == change.target) return false;
  if (is_within(path, change.path)) path = moved_path(path, change.path, change.target);
  return true;
}

}  // namespace

bool Change::affects(std::string_view remote_path) const {
  return is_within(remote_path, path) || (is_rename() && is_within(remote_path, target));
}

void Journal::load(Database& database) {
  database.run(
      "CREATE TABLE IF NOT EXISTS CHANGES (number INTEGER PRIMARY KEY, operation TEXT, state INT,"
      " path TEXT, id TEXT, parent_id TEXT, isdir INT, mtime INT, attempted INT, target TEXT,"
      " target_parent_id TEXT, replaces INT, replaced_id TEXT, aside TEXT, moved INT)");
  database.query("SELECT * FROM CHANGES ORDER BY number", [this](const Database::Record& record) {
    Change change;
    with_columns(change, [&](auto&... fields) { record.into(fields...); });
    last_number_ = change.number;
    if (change.is_rename()) last_rename_ = change.number;
    changes_[change.number] = change;
  });
}

void Journal::write(Database& database) const {
  for (const int64_t number : unsaved_) {
    const Change* change = find(number);
    if (!change) {
      database.run("DELETE FROM CHANGES WHERE number = ?", number);
      continue;
    }
    with_columns(*change, [&](const auto&... fields) {
      database.run("REPLACE INTO CHANGES VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", fields...);
    });
  }
}

int64_t Journal::append(Change change) {
  change.number = ++last_number_;
  if (change.is_rename()) last_rename_ = change.number;
  put(change);
  return change.number;
}

void Journal::put(const Change& change) {
  changes_[change.number] = change;
  unsaved_.insert(change.number);
}

void Journal::erase(int64_t number) {
  changes_.erase(number);
  unsaved_.insert(number);
}

const Change* Journal::find(int64_t number) const {
  const auto found = changes_.find(number);
  return found == changes_.end() ? nullptr : &found->second;
}

bool Journal::can_withdraw(int64_t number, const char* operation) const {
  // Only a rename can bring something that the server has into a folder that it lacks.
  const Change* change = find(number);
  return change && change->operation == operation && change->state == Change::OWED &&
         !change->attempted && number > last_rename_;
}

void Journal::set_state(int64_t number, Change::State state) {
  changes_.at(number).state = state;
  unsaved_.insert(number);
}

std::string Journal::remote_path(std::string key, int64_t before) const {
  for (const Change& change :
       std::ranges::subrange(changes_.begin(), changes_.lower_bound(before)) | std::views::values |
           std::views::reverse) {
    if (is_outstanding(change) && change.is_rename() && is_within(key, change.target)) {
      key = moved_path(key, change.target, change.path);
    }
  }
  return key;
}

bool Journal::is_target(const std::string& path) const {
  return std::ranges::any_of(changes_ | std::views::values, [&](const Change& change) {
    return is_outstanding(change) && change.is_rename() && change.target == path;
  });
}

bool Journal::owes_folder(const std::string& id) const {
  return std::ranges::any_of(changes_ | std::views::values, [&](const Change& change) {
    return is_outstanding(change) && change.operation == OP_WRITE && change.id == id;
  });
}

std::optional<std::string> Journal::key_of(std::string path, int64_t after) const {
  for (const Change& change :
       std::ranges::subrange(changes_.upper_bound(after), changes_.end()) | std::views::values) {
    if (is_outstanding(change) && !follow(change, path)) return std::nullopt;
  }
  return path;
}

std::optional<std::string> Journal::assign_id(std::string path, const std::string& id) {
  for (auto& [number, change] : changes_) {
    if (!is_outstanding(change)) continue;
    const auto learn = [&](std::string_view named, std::string& field) {
      if (named != path) return;
      field = id;
      unsaved_.insert(change.number);
    };
    learn(change.path, change.id);
    learn(parent_key(change.path), change.parent_id);
    learn(change.target, change.replaced_id);
    learn(parent_key(change.target), change.target_parent_id);
    if (!follow(change, path)) return std::nullopt;
  }
  return path;
}

std::vector<Change> Journal::first_and_dependents() const {
  std::vector<Change> found;
  std::vector<std::string> unsound;  // names that don't hold what later changes take them to hold
  const auto is_unsound = [&](const std::string& path) {
    return std::ranges::any_of(unsound, [&](const auto& root) { return is_within(path, root); });
  };
  const auto holds_unsound = [&](const std::string& path) {
    return std::ranges::any_of(unsound, [&](const auto& root) { return is_within(root, path); });
  };

  for (const Change& change : changes_ | std::views::values) {
    if (change.state != Change::OWED) {
      if (is_unsound(change.path)) found.push_back(change);
    } else if (found.empty() || is_unsound(change.path) || is_unsound(change.target) ||
               (change.operation == OP_UNLINK && holds_unsound(change.path)) ||
               (change.is_rename() && holds_unsound(change.target))) {
      found.push_back(change);
      if (!is_unsound(change.path)) unsound.push_back(change.path);
      if (change.is_rename() && !is_unsound(change.target)) unsound.push_back(change.target);
    } else if (change.is_rename() && holds_unsound(change.path)) {
      for (std::string& root : unsound) follow(change, root);
      for (Change& earlier : found) {
        follow(change, earlier.path);
        follow(change, earlier.target);
      }
    }
  }
  return found;
}
