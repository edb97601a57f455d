#include "support/cloud_drives/item_tree.h"

#include "core/connection.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

void Item::write(std::string new_content, int64_t new_mtime) {
  content = std::move(new_content);
  mtime = new_mtime;
  revisions.push_back({concat("r", revisions.size() + 1), content, mtime});
}

const Revision* Item::revision(const std::string& revision_id) const {
  for (const Revision& candidate : revisions) {
    if (candidate.id == revision_id) return &candidate;
  }
  return nullptr;
}

ItemTree::ItemTree(std::string root_id, std::string id_prefix)
    : root_id_(std::move(root_id)), id_prefix_(std::move(id_prefix)) {
  Item& top = items_[root_id_];
  top.id = root_id_;
  top.is_folder = true;
  top.mtime = DEFAULT_MTIME;
}

Item* ItemTree::find(const std::string& id) {
  const auto found = items_.find(id);
  return found == items_.end() ? nullptr : &found->second;
}

Item* ItemTree::child(const std::string& parent_id, const std::string& name) {
  for (Item* item : children(parent_id)) {
    if (ignores_case ? equals_ignoring_case(item->name, name) : item->name == name) return item;
  }
  return nullptr;
}

Item* ItemTree::at_path(const std::string& path) {
  Item* item = &root();
  for (const std::string& name : Connection::split(path, '/')) {
    if (item && !name.empty()) item = child(item->id, name);
  }
  return item;
}

std::vector<Item*> ItemTree::children(const std::string& parent_id) {
  std::vector<Item*> found;
  for (auto& [id, item] : items_) {
    if (item.parent_id == parent_id && id != root_id_) found.push_back(&item);
  }
  return found;
}

std::string ItemTree::path_of(const Item& item) const {
  return item.parent_id.empty() ? "" : path_of(items_.at(item.parent_id)) + "/" + item.name;
}

bool ItemTree::is_inside(const Item& item, const Item& folder) const {
  if (item.id == folder.id) return true;
  return !item.parent_id.empty() && is_inside(items_.at(item.parent_id), folder);
}

Item& ItemTree::add(const std::string& parent_id, const std::string& name) {
  const std::string id = concat(id_prefix_, next_number_++);
  Item& item = items_[id];
  item.id = id;
  item.parent_id = parent_id;
  item.name = name;
  return item;
}

Item& ItemTree::add_folder(const std::string& parent_id, const std::string& name, int64_t mtime) {
  Item& folder = add(parent_id, name);
  folder.is_folder = true;
  folder.mtime = mtime;
  return folder;
}

Item& ItemTree::add_file(const std::string& parent_id, const std::string& name, std::string content,
                         int64_t mtime) {
  Item& file = add(parent_id, name);
  file.write(std::move(content), mtime);
  return file;
}

Item& ItemTree::make_folders(const std::string& path) {
  if (Item* folder = at_path(path)) return *folder;
  return add_folder(make_folders(std::string(parent_key(path))).id, basename_from_path(path));
}

Item& ItemTree::put(const std::string& path, std::string content, int64_t mtime) {
  Item* file = at_path(path);
  if (!file) file = &add(make_folders(std::string(parent_key(path))).id, basename_from_path(path));
  file->write(std::move(content), mtime);
  return *file;
}

void ItemTree::remove(const Item& item) {
  const std::string id = item.id;
  for (const Item* inner : children(id)) remove(*inner);
  items_.erase(id);
}

Tree ItemTree::view(const std::string& path) {
  Tree tree;
  if (const Item* folder = at_path(path)) add_to_view(*folder, "", tree);
  return tree;
}

void ItemTree::add_to_view(const Item& folder, const std::string& path, Tree& tree) {
  for (const Item* item : children(folder.id)) {
    std::string key = path + "/" + item->name;
    while (tree.contains(key) || tree.contains(key + "/")) key += " (twin)";
    tree[item->is_folder ? key + "/" : key] = item->content;
    if (item->is_folder) add_to_view(*item, key, tree);
  }
}
