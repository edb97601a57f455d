#include "store/change_sender.h"

#include <algorithm>

#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"

namespace {

constexpr char ASIDE_PREFIX[] = "/replaced-";

bool is_missing(const ConnectionResult& result) { return result.error_code() == NOT_FOUND; }

}  // namespace

std::string parent_argument(Connection& connection, const std::string& parent_id) {
  return parent_id.empty() ? connection.root_object_id() : parent_id;
}

ConnectionResult look_up(Connection& connection, const std::string& path,
                         const std::string& parent_id, const std::string& preferred_id) {
  // One question in place of a listing, which in a folder of thousands costs as much as the upload
  // before it. A name that the server keeps in another Unicode form is found only by the listing.
  if (const auto alone = connection.look_up_entry(path);
      alone && alone->error_code() != NOT_FOUND && alone->error_code() != GENERIC_ERROR) {
    return *alone;
  }
  std::vector<RepoObject> entries;
  const auto listed = connection.listdir(std::string(parent_key(path)), parent_id, entries);
  if (!listed.success()) return listed;

  const std::string name = normalized_string(basename_from_path(path));
  std::erase_if(entries, [&](const auto& entry) { return normalized_string(entry.name) != name; });
  if (entries.empty()) return NOT_FOUND;
  const auto preferred = std::ranges::find(entries, preferred_id, &RepoObject::id);
  return preferred != entries.end() ? *preferred
                                    : std::ranges::max(entries, {}, &RepoObject::mtime);
}

std::optional<RepoObject> stored_entry(Connection& connection, const std::string& path,
                                       const std::string& parent_id,
                                       const ConnectionResult& reply) {
  // A path-based service's reply is an entry of our own making, dated now.
  if (connection.is_id_based() && !reply.ro().name.empty()) return reply.ro();
  const ConnectionResult found = look_up(connection, path, parent_id, reply.ro().id);
  if (!found.success() || found.ro().isdir != KIND_FILE) return std::nullopt;
  return found.ro();
}

ChangeSender::ChangeSender(Connection& connection, Change change,
                           std::function<bool(const Change&)> record)
    : connection_(connection), change_(std::move(change)), record_(std::move(record)) {}

ConnectionResult ChangeSender::send() {
  if (change_.operation == OP_WRITE) return op_process_mkdir();
  return change_.is_rename() ? op_process_rename() : op_process_unlink();
}

ConnectionResult ChangeSender::op_process_mkdir() {
  const auto existing_folder = [this] {
    const ConnectionResult found = look_up(connection_, change_.path, change_.parent_id);
    return found.success() && found.ro().isdir != KIND_FOLDER ? CONFLICT : found;
  };
  // Some services would make a second folder of the same name.
  if (change_.attempted) {
    if (const ConnectionResult found = existing_folder(); !is_missing(found)) return found;
  }

  const std::string parent = connection_.is_id_based()
                                 ? parent_argument(connection_, change_.parent_id)
                                 : dirname_from_path(change_.path);
  const auto made = connection_.mkdir(basename_from_path(change_.path), parent, change_.mtime);
  if (made.success()) {
    RepoObject folder = made.ro();
    folder.last_poll = now_seconds();
    return folder;
  }
  if (is_outage(made)) return made;
  const ConnectionResult found = existing_folder();
  return found.success() || is_outage(found) ? found : made;
}

ConnectionResult ChangeSender::op_process_unlink() {
  // An upload was begun and never answered: only the server knows whether it has the file.
  if (isTempID(change_.id)) {
    const ConnectionResult found = look_up(connection_, change_.path, change_.parent_id);
    if (is_missing(found) || (found.success() && found.ro().isdir == KIND_FOLDER)) return SUCCESS;
    if (!found.success()) return found;
    change_.id = found.ro().id;
  }

  const ConnectionResult removed = remove_entry();
  if (removed.success() || is_missing(removed)) return SUCCESS;
  if (is_outage(removed)) return removed;
  const ConnectionResult found = look_up(connection_, change_.path, change_.parent_id);
  if (is_missing(found)) return SUCCESS;
  return is_outage(found) ? found : removed;
}

ConnectionResult ChangeSender::remove_entry() {
  if (change_.isdir) {
    if (const ConnectionResult empty = check_empty(change_.path, change_.id); !empty.success())
      return empty;
  }
  return connection_.unlink(change_.path, change_.id, change_.isdir);
}

// Several services delete a folder with all that is in it, including what others put there since,
// and some renames replace one so.
ConnectionResult ChangeSender::check_empty(const std::string& path, const std::string& id) {
  std::vector<RepoObject> entries;
  const ConnectionResult listed = connection_.listdir(path, id, entries);
  if (!listed.success()) return listed;
  const bool empty = std::ranges::all_of(entries, [&](const RepoObject& entry) {
    return entry.name.empty() || entry.name == "." || entry.name == ".." ||
           connection_.is_folder_marker(entry) ||
           connection_.in_revisions_view(path + "/" + entry.name);
  });
  // Worth another try: a listing can lag behind the deletions before it.
  return empty ? SUCCESS : GENERIC_ERROR;
}

ConnectionResult ChangeSender::op_process_rename() {
  if (change_.moved) return remove_replaced();
  const ConnectionResult moved = move_entry();
  // Nothing was put aside after all, or an earlier attempt put it back already.
  if (change_.is_put_back() && !moved.success() && !is_outage(moved)) {
    const ConnectionResult aside = look_up(connection_, change_.path, change_.parent_id);
    if (is_missing(aside)) return SUCCESS;
  }
  if (!moved.success() || !change_.replaces) return moved;
  change_.moved = true;
  record_(change_);
  const ConnectionResult removed = remove_replaced();
  return removed.success() ? moved : removed;
}

ConnectionResult ChangeSender::move_entry() {
  if (change_.attempted) {
    if (const ConnectionResult moved = check_moved(); !is_missing(moved)) return moved;
  }
  // As of a file that was renamed while it streamed, and whose upload never told whether it was
  // made. There is nothing to move unless the server has such an entry.
  if (isTempID(change_.id)) {
    const ConnectionResult found = look_up(connection_, change_.path, change_.parent_id);
    const int kind = change_.isdir ? KIND_FOLDER : KIND_FILE;
    if (is_missing(found) || (found.success() && found.ro().isdir != kind)) return SUCCESS;
    if (!found.success()) return found;
    change_.id = found.ro().id;
  }

  if (change_.replaces && isTempID(change_.replaced_id)) {
    const ConnectionResult found = look_up(connection_, change_.target, change_.target_parent_id);
    if (!found.success() && !is_missing(found)) return found;
    change_.replaces = found.success();
    change_.replaced_id = found.ro().id;
    if (!record_(change_)) return GENERIC_ERROR;
  }

  // One file can be known under two names, as after someone else has moved it.
  if (connection_.is_id_based() && change_.replaced_id == change_.id) change_.replaces = false;
  // A folder that an earlier attempt put aside is checked before it is deleted.
  if (change_.replaces && change_.isdir && change_.aside.empty()) {
    const ConnectionResult empty = check_empty(change_.target, change_.replaced_id);
    if (is_missing(empty)) {
      change_.replaces = false;
    } else if (!empty.success()) {
      return empty;
    }
  }

  const ConnectionResult renamed = rename();
  if (renamed.success() || is_outage(renamed) || !change_.replaces) return renamed;
  if (connection_.rename_overwrites()) return renamed;
  return is_missing(renamed) && change_.aside.empty() ? renamed : move_over_refusal();
}

// SUCCESS when an earlier attempt has moved the entry, NOT_FOUND when none has.
ConnectionResult ChangeSender::check_moved() {
  const auto holds_entry = [this](const std::string& path, const std::string& parent_id) {
    const ConnectionResult found = look_up(connection_, path, parent_id, change_.id);
    const bool another = connection_.is_id_based() && found.ro().id != change_.id;
    return found.success() && another ? NOT_FOUND : found;
  };
  const ConnectionResult source = holds_entry(change_.path, change_.parent_id);
  if (source.success()) return NOT_FOUND;
  return is_missing(source) ? holds_entry(change_.target, change_.target_parent_id) : source;
}

// For a server that does not overwrite. The old file is put aside rather than deleted, so that it
// can be put back if it was not the reason for the refusal.
ConnectionResult ChangeSender::move_over_refusal() {
  if (change_.aside.empty()) {
    change_.aside = std::string(parent_key(change_.target)) + ASIDE_PREFIX + random_string(10);
    if (!record_(change_)) return GENERIC_ERROR;
  }
  const std::string parent = parent_argument(connection_, change_.target_parent_id);
  const auto move_old = [&](const std::string& from, const std::string& to) {
    return connection_.rename(from, change_.replaced_id, parent, to, parent, change_.isdir);
  };

  // An earlier attempt may have put it aside already, so only an outage stops this one.
  const ConnectionResult cleared = move_old(change_.target, change_.aside);
  if (is_outage(cleared)) return cleared;
  const ConnectionResult renamed = rename();
  if (renamed.success() || is_outage(renamed)) return renamed;
  // A gateway can give up on a rename that is then made, and the old file must not replace it.
  if (!is_missing(renamed)) {
    const ConnectionResult moved = check_moved();
    if (moved.success() || is_outage(moved)) return moved;
  }
  const ConnectionResult restored = move_old(change_.aside, change_.target);
  if (is_outage(restored)) return restored;
  // Else the undo puts it back.
  if (restored.success() || is_missing(restored)) {
    change_.aside.clear();
    record_(change_);
  }
  return renamed;
}

ConnectionResult ChangeSender::remove_replaced() {
  // Where entries have only their path, a rename that succeeds has replaced the old file.
  if (change_.aside.empty() && !connection_.is_id_based()) return SUCCESS;
  // Two names that the server took for one: what was moved is all there is.
  if (connection_.is_id_based() && change_.replaced_id == change_.id) return SUCCESS;
  const std::string& path = change_.aside.empty() ? change_.target : change_.aside;
  if (change_.isdir) {
    if (const ConnectionResult empty = check_empty(path, change_.replaced_id); !empty.success())
      return is_missing(empty) ? SUCCESS : empty;
  }
  const ConnectionResult removed = connection_.unlink(path, change_.replaced_id, change_.isdir);
  return is_missing(removed) ? SUCCESS : removed;
}

ConnectionResult ChangeSender::rename() {
  return connection_.rename(change_.path, change_.id,
                            parent_argument(connection_, change_.parent_id), change_.target,
                            parent_argument(connection_, change_.target_parent_id), change_.isdir);
}
