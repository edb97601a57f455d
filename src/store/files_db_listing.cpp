// Merging the server's listings into the rows.
#include <algorithm>
#include <numeric>
#include <ranges>
#include <set>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "store/files_db.h"

namespace {

// By name, each once.
using Listing = std::vector<RepoObject>;

const RepoObject* find_listed(const Listing& listing, std::string_view name) {
  const auto found = std::ranges::lower_bound(listing, name, std::less<>(), &RepoObject::name);
  return found != listing.end() && found->name == name ? &*found : nullptr;
}

// An office program keeps "~$" and the name, or most of it, beside a document that it has open.
void protect_open_documents(Listing& listing) {
  std::set<std::string> locked;
  for (const RepoObject& entry : listing) {
    if (entry.name.starts_with("~$")) locked.insert(entry.name.substr(2));
  }
  if (locked.empty()) return;
  for (RepoObject& entry : listing) {
    const std::string& name = entry.name;
    if (locked.contains(name) || (name.size() > 2 && locked.contains(name.substr(2)))) {
      entry.permissions = 0555;
    }
  }
}

// Of a name listed twice, the newest entry counts, or the first of those as new.
Listing tidy(std::vector<RepoObject> entries) {
  std::erase_if(entries, [](const RepoObject& entry) { return !is_entry_name(entry.name); });
  std::vector<uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::stable_sort(order, std::less<>(), [&](uint32_t place) -> const std::string& {
    return entries[place].name;
  });

  Listing listing;
  listing.reserve(entries.size());
  for (const uint32_t place : order) {
    RepoObject& entry = entries[place];
    entry.size =
        entry.is_shortcut() ? std::ssize(entry.cache_file) : std::max<int64_t>(entry.size, 0);
    // Some services give their buckets no permissions, and nothing could be deleted from those.
    if (entry.isdir == KIND_FOLDER && entry.permissions == 0)
      entry.permissions = LISTED_PERMISSIONS;
    if (listing.empty() || listing.back().name != entry.name) {
      listing.push_back(std::move(entry));
    } else if (entry.mtime > listing.back().mtime) {
      listing.back() = std::move(entry);
    }
  }
  protect_open_documents(listing);
  return listing;
}

}  // namespace

FilesDB::VisitScope::VisitScope(FilesDB& files, Lock& lock, const std::string& key)
    : files_(files), lock_(lock) {
  std::string path;
  files.progress_.wait(lock, [&] {
    path = files.server_path(key);
    return !files.changing_ || !files.journal_.first()->affects(path);
  });
  visit_ = files.visits_.emplace(files.visits_.end());
  visit_->path = path;
  const Change* first = files.journal_.first();
  if (first && first->state == Change::OWED && first->attempted && first->is_rename() &&
      is_within(path, first->path)) {
    visit_->perhaps_moved_to = moved_path(path, first->path, first->target);
  }
}

FilesDB::VisitScope::~VisitScope() {
  if (!lock_.owns_lock()) lock_.lock();
  files_.visits_.erase(visit_);
  files_.progress_.notify_all();
}

ConnectionResult FilesDB::refresh(const std::string& key) {
  Lock lock(db_mutex);
  const VisitScope visit(*this, lock, key);
  const Row* folder = rows_.find_live(key);
  if (!folder || !folder->is_folder()) return NOT_FOUND;
  if (isTempID(folder->id)) return SUCCESS;
  const std::string id = folder->id;

  lock.unlock();
  std::vector<RepoObject> entries;
  ConnectionResult listed = connection_->listdir(visit->path, id, entries);
  if (listed.error_code() == NOT_FOUND && visit->perhaps_moved_to) {
    listed = connection_->listdir(*visit->perhaps_moved_to, id, entries);
  }
  lock.lock();
  if (!listed.success()) return listed;
  if (visit->outdated) return LISTING_FAILED;

  // The folder may have been renamed or deleted on the volume meanwhile.
  const auto current_key = journal_.key_of(visit->path);
  folder = current_key ? rows_.find_live(*current_key) : nullptr;
  if (folder && folder->is_folder() && !isTempID(folder->id)) {
    update_dir(*current_key, std::move(entries), *visit);
    update_last_poll(*current_key);
  }
  return SUCCESS;
}

bool FilesDB::is_listed(const std::string& key) {
  Lock lock(db_mutex);
  const Row* folder = rows_.find_live(key);
  return folder && (folder->last_poll != 0 || isTempID(folder->id));
}

void FilesDB::update_last_poll(const std::string& key) {
  Lock lock(db_mutex);
  rows_.update(key, [](Row& row) { row.last_poll = now_seconds(); });
  save();
}

// The kernel takes no longer name: it could be neither made nor looked up, and whoever reads the
// folder would fail on it.
void FilesDB::leave_out_names_too_long(std::vector<RepoObject>& entries, const std::string& path) {
  std::erase_if(entries, [&](const RepoObject& entry) {
    if (entry.name.size() <= LONGEST_NAME) return false;
    const std::string listed = child_path(path, entry.name);
    if (names_too_long_.insert(listed).second) {
      log_info("Leaving out a name longer than ", LONGEST_NAME, " bytes: ", listed);
    }
    return true;
  });
}

void FilesDB::update_dir(const std::string& folder, std::vector<RepoObject> entries,
                         const Visit& visit) {
  leave_out_names_too_long(entries, visit.path);
  Listing listing = tidy(std::move(entries));
  if (const Change* first = journal_.first(); first && first->state == Change::OWED) {
    if (parent_key(first->aside) == visit.path) {
      const std::string aside = basename_from_path(first->aside);
      std::erase_if(listing, [&](const RepoObject& entry) { return entry.name == aside; });
    }
  }
  const auto is_newer_here = [&](const std::string& name) {
    const Row* row = rows_.find(folder + "/" + name);
    return visit.settled.contains(name) || (row && row->pending());
  };

  for (const std::string& key : rows_.children(folder)) {
    const std::string name = basename_from_path(key);
    const RepoObject* listed = find_listed(listing, name);
    const bool gone = !listed || listed->isdir != rows_.find(key)->isdir;
    if (gone && !is_newer_here(name)) forget_tree(key);
  }

  const bool kept_offline = rows_.find(folder)->sync_state != SYNC_NONE;
  for (const RepoObject& entry : listing) {
    const std::string& name = entry.name;
    // Some servers list a name in another Unicode form than they were given.
    const std::string composed = normalized_string(name);
    if (is_newer_here(name) || (composed != name && is_newer_here(composed))) continue;
    const std::string key = folder + "/" + name;
    merge_entry(key, entry, kept_offline && !connection_->in_revisions_view(key));
  }
}

void FilesDB::merge_entry(const std::string& key, const RepoObject& entry, bool kept_offline,
                          bool known_changed) {
  const Row* stored = rows_.find(key);
  if (stored && stored->isdir != entry.isdir) return;  // it could not be forgotten yet
  Row row = stored ? *stored : Row();
  if (!stored && kept_offline) row.sync_state = SYNC_REQUESTED;

  const bool replaced = !row.id.empty() && !entry.id.empty() && row.id != entry.id;
  const bool changed = known_changed || row.is_changed_on_server(entry);
  if (stored && !changed && row.id == entry.id && row.permissions == entry.permissions &&
      row.atime == entry.atime &&
      (entry.download_url.empty() || row.download_url == entry.download_url)) {
    return;
  }

  if (row.is_folder()) {
    if (replaced) row.last_poll = 0;
  } else if (stored && changed) {
    // Whoever has all of the file open goes on with that version; the next listing brings the new.
    if (row.open && row.cached_size == row.size) return;
    if (row.open && row.open->served) {
      leave_to_readers(key, row);
    } else {
      drop_content(row);
    }
    row.download_url.clear();
    if (row.sync_state == SYNC_HELD) row.sync_state = SYNC_REQUESTED;
    close_downloads(server_path(key));
  }
  row.id = entry.id;
  row.isdir = entry.isdir;
  // Of a file that we stored, and of which the server has not said what it made, a listing can't
  // tell whose it is: then it goes by the size alone.
  if (!stored || changed) {
    row.size = entry.size;
    // A server that dates nothing leaves the time at which the volume came to know the version.
    row.mtime = entry.mtime != UNKNOWN_TIME ? entry.mtime : now_seconds();
    row.server_mtime = entry.mtime;
    row.server_size = entry.size;
  }
  row.atime = entry.atime;
  row.permissions = entry.permissions;
  if (!entry.download_url.empty()) row.download_url = entry.download_url;
  if (entry.is_shortcut() && !row.open) row.cache_file = entry.cache_file;
  rows_.put(key, std::move(row));
}

void FilesDB::merge_changed(std::string key, const RepoObject& entry, bool known_changed) {
  // An entry that was looked up is not tidied as a listing is, so only its news count.
  if (known_changed || rows_.find(key)->is_changed_on_server(entry)) {
    merge_entry(key, entry, false, known_changed);
  }
}

// Those who have read part of the file keep that version, as an orphan whose rest is not to be had:
// they must not be given bytes of the new one. The row begins anew.
void FilesDB::leave_to_readers(const std::string& key, Row& row) {
  const std::shared_ptr<OpenFile> readers = row.open;
  discard(key);
  readers->server_copy.reset();
  readers->superseded = true;
  readers->superseded_key = key;
  row.open.reset();
  row.cache_file.clear();
  row.cached_size = 0;
  row.revision = ++last_revision_;
}

// For an entry that the server no longer has. Open files stay for now, and unsent content stays
// for good: its folders are made again.
void FilesDB::forget_tree(const std::string& key) {
  const std::vector<std::string> keys = rows_.subtree(key);
  // Changes on their way find out for themselves, and are undone.
  if (std::ranges::any_of(keys, [this](const auto& below) { return awaits_at(below) != 0; }))
    return;

  bool unsent = false;
  for (const std::string& below : keys | std::views::reverse) {
    const Row& row = *rows_.find(below);
    unsent |= row.pending();
    if (!row.pending() && !row.open && !rows_.has_live_children(below)) discard(below);
  }
  if (!unsent) return;

  for (const std::string& below : rows_.subtree(key)) {
    rows_.update(below, [](Row& row) {
      if (!row.is_folder() && !row.unsent()) return;
      row.id = make_temp_id();
      if (row.is_folder()) row.operation = OP_WRITE_ERROR;
    });
  }
  retry_tree(key);
}

// A listing that is under way may show this path as it was before the change that was just made.
void FilesDB::note_settled(const std::string& path) {
  for (Visit& visit : visits_) {
    if (visit.path == parent_key(path)) visit.settled.insert(basename_from_path(path));
  }
}
