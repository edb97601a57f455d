#include "support/memory_connection.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "store/cache_fd.h"

std::ostream& operator<<(std::ostream& out, const Habits& habits) { return out << habits.name; }

MemoryConnection::MemoryConnection(Habits habits) : habits_(habits) {
  id_based = habits.by_id;
  connected = true;
  root_id = "root";
  nodes_[root_id].folder = true;
}

Tree MemoryConnection::tree() {
  std::lock_guard lock(mutex_);
  Tree tree;
  collect(root_id, "/", tree);
  return tree;
}

void MemoryConnection::add(const Tree& entries) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, content] : entries) {
    const bool folder = key.ends_with('/');
    const std::string path = key.substr(0, key.size() - folder);
    if (const std::string id = at(path); !id.empty()) {
      nodes_[id].content = content;
      nodes_[id].mtime = ++last_number_;
    } else {
      make({at(std::string(parent_key(path))), basename_from_path(path), folder, content});
    }
  }
}

void MemoryConnection::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (const std::string id = at(path); !id.empty()) erase(id);
}

void MemoryConnection::set_down(bool is_down) {
  std::lock_guard lock(mutex_);
  down = is_down;
}

int MemoryConnection::count(const std::string& request) {
  std::lock_guard lock(mutex_);
  return counts_[request];
}

ConnectionResult MemoryConnection::serve(const std::string& request, const std::string& path,
                                         const std::function<ConnectionResult()>& work) {
  if (const auto code = before ? before(request, path) : std::nullopt) return *code;
  std::unique_lock lock(mutex_);
  const bool reachable = !down;
  mofs_online.set_reachable(reachable);
  if (!reachable) return NETWORK_ERROR;
  ++counts_[request];
  const ConnectionResult result = work();
  lock.unlock();
  const auto code = after ? after(request, path) : std::nullopt;
  return code ? *code : result;
}

ConnectionResult MemoryConnection::listdir(const std::string& path, const std::string& id,
                                           std::vector<RepoObject>& entries) {
  return serve("listdir", path, [&] {
    const std::string folder = find(path, path.empty() ? root_id : id);
    if (folder.empty() || !nodes_[folder].folder) return NOT_FOUND;
    for (const auto& [child_id, node] : nodes_) {
      if (node.parent == folder) entries.push_back(entry(child_id));
    }
    if (edit_listing) edit_listing(entries);
    return SUCCESS;
  });
}

ConnectionResult MemoryConnection::download(const std::string& path, const std::string& key,
                                            char* buffer, int64_t offset, int64_t length, int64_t,
                                            int32_t* got) {
  return serve("download", path, [&] {
    const std::string id = find(path, key);
    if (id.empty()) return NOT_FOUND;
    const std::string& content = nodes_[id].content;
    downloaded_versions_[path] = concat(nodes_[id].mtime, " ", content.size());
    if (offset < std::ssize(content))
      *got = static_cast<int32_t>(content.copy(buffer, length, offset));
    downloaded_ += *got;
    return *got == length ? SUCCESS : GENERIC_ERROR;
  });
}

std::string MemoryConnection::downloaded_version(const std::string& path) {
  std::lock_guard lock(mutex_);
  return downloaded_versions_[path];
}

ConnectionResult MemoryConnection::mkdir(const std::string& name, const std::string& parent,
                                         int64_t) {
  return serve("mkdir", name, [&]() -> ConnectionResult {
    const std::string folder = find(parent, parent);
    if (folder.empty() || !nodes_[folder].folder) return NOT_FOUND;
    if (!child(folder, name).empty() && habits_.on_clash != Habits::KEEPS_BOTH) return CONFLICT;
    return entry(make({folder, name, true, ""}));
  });
}

ConnectionResult MemoryConnection::upload(const std::string& path, const std::string& id,
                                          const std::string& parent_id,
                                          std::shared_ptr<CacheFD> file, CancelFlag* cancel) {
  if (needs_length && !file->wait_for_size(CacheFD::WHOLE_FILE, cancel)) return CANCELLED;
  std::string content;
  std::string arrived_in;
  char block[4096];
  for (ssize_t count; (count = file->read_upload(block, sizeof block, cancel)) != 0;) {
    if (count < 0) return *cancel ? CANCELLED : GENERIC_ERROR;
    content.append(block, count);
    if (writes_as_it_arrives) store_arrived(path, parent_id, id, content, arrived_in);
  }

  return serve("upload", path, [&]() -> ConnectionResult {
    const std::string folder = find(std::string(parent_key(path)), parent_id);
    if (folder.empty() || !nodes_[folder].folder) return NOT_FOUND;
    const std::string name = basename_from_path(path);
    std::string existing = child(folder, name);
    if (id_based && !isTempID(id)) {
      if (existing = find(path, id); existing.empty()) return NOT_FOUND;
    } else if (id_based) {
      if (!existing.empty() && habits_.on_clash == Habits::REFUSES) return CONFLICT;
      existing.clear();
    }
    if (nodes_.contains(arrived_in)) existing = arrived_in;
    if (existing.empty()) return entry(make({folder, name, false, content}));
    if (nodes_[existing].folder) return CONFLICT;
    nodes_[existing].content = content;
    nodes_[existing].mtime = ++last_number_;
    return entry(existing);
  });
}

void MemoryConnection::store_arrived(const std::string& path, const std::string& parent_id,
                                     const std::string& id, const std::string& content,
                                     std::string& node) {
  std::lock_guard lock(mutex_);
  if (down) return;
  if (node.empty()) {
    const std::string folder = find(std::string(parent_key(path)), parent_id);
    if (folder.empty()) return;
    node = id_based && !isTempID(id) ? find(path, id) : child(folder, basename_from_path(path));
    if (node.empty() || (id_based && isTempID(id))) {
      node = make({folder, basename_from_path(path), false, ""});
    }
  }
  nodes_[node].content = content;
  nodes_[node].mtime = ++last_number_;
}

ConnectionResult MemoryConnection::rename(const std::string& from, const std::string& id,
                                          const std::string&, const std::string& to,
                                          const std::string& to_parent, bool) {
  return serve("rename", from, [&] {
    const std::string source = find(from, id);
    const std::string folder = find(std::string(parent_key(to)), to_parent);
    if (source.empty() || folder.empty()) return NOT_FOUND;
    const std::string taken = child(folder, basename_from_path(to));
    if (!taken.empty() && taken != source) {
      if (habits_.on_clash == Habits::REFUSES) return id_based ? CONFLICT : GENERIC_ERROR;
      if (habits_.on_clash == Habits::REPLACES) erase(taken);
    }
    nodes_[source].parent = folder;
    nodes_[source].name = basename_from_path(to);
    return SUCCESS;
  });
}

ConnectionResult MemoryConnection::unlink(const std::string& path, const std::string& id, bool) {
  return serve("unlink", path, [&] {
    const std::string found = find(path, id);
    if (found.empty()) return NOT_FOUND;
    erase(found);
    return SUCCESS;
  });
}

Usage MemoryConnection::usage() {
  std::lock_guard lock(mutex_);
  return {uint64_t{65'536} * ++counts_["usage"], uint64_t{1} << 47};
}

std::string MemoryConnection::folded_name(const std::string& name) {
  return ignores_case ? caseless_string(name) : "";
}

bool MemoryConnection::in_revisions_view(const std::string& path) {
  return is_within(path, revisions_view);
}

std::string MemoryConnection::child(const std::string& parent, const std::string& name) const {
  for (const auto& [id, node] : nodes_) {
    if (node.parent != parent) continue;
    if (ignores_case ? caseless_string(node.name) == caseless_string(name) : node.name == name) {
      return id;
    }
  }
  return "";
}

std::string MemoryConnection::at(const std::string& path) const {
  std::string id = root_id;
  for (const std::string& name : split(path, '/')) {
    if (!name.empty() && !id.empty()) id = child(id, name);
  }
  return id;
}

std::string MemoryConnection::find(const std::string& path, const std::string& id) const {
  if (!id_based) return at(path);
  return nodes_.contains(id) ? id : "";
}

std::string MemoryConnection::make(Node node) {
  node.mtime = ++last_number_;
  const std::string id = std::to_string(node.mtime);
  nodes_[id] = std::move(node);
  return id;
}

// As many services do, this takes all that is in a folder with it.
void MemoryConnection::erase(const std::string& id) {
  nodes_.erase(id);
  std::vector<std::string> children;
  for (const auto& [child_id, node] : nodes_) {
    if (node.parent == id) children.push_back(child_id);
  }
  for (const std::string& child_id : children) erase(child_id);
}

RepoObject MemoryConnection::entry(const std::string& id) const {
  const Node& node = nodes_.at(id);
  RepoObject entry;
  entry.name = node.name;
  if (id_based) entry.id = id;
  entry.isdir = node.folder ? KIND_FOLDER : KIND_FILE;
  entry.size = std::ssize(node.content);
  entry.mtime = dates_entries ? node.mtime : UNKNOWN_TIME;
  entry.permissions = 0755;
  return entry;
}

void MemoryConnection::collect(const std::string& id, const std::string& path, Tree& tree) const {
  for (const auto& [child_id, node] : nodes_) {
    if (node.parent != id) continue;
    std::string key = path + node.name + (child(id, node.name) == child_id ? "" : "(twin)");
    if (node.folder) collect(child_id, key += "/", tree);
    tree[key] = node.content;
  }
}
