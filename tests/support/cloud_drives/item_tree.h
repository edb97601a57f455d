// The files and folders of a stand-in, in memory. It has no lock and no rules of its own: the
// stand-in guards it, and refuses what its service would refuse.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"

struct Revision {
  std::string id;
  std::string content;
  int64_t mtime = 0;
};

struct Item {
  std::string id;
  std::string parent_id;  // empty for the root, and for the top of any other tree
  std::string name;
  bool is_folder = false;
  std::string content;
  int64_t mtime = 0;
  std::vector<Revision> revisions;           // oldest first; the last is the current content
  std::map<std::string, std::string> facts;  // whatever else the service knows of it

  // Makes a new revision.
  void write(std::string new_content, int64_t new_mtime);
  const Revision* revision(const std::string& revision_id) const;
};

class ItemTree {
 public:
  static constexpr int64_t DEFAULT_MTIME = 1'500'000'000;

  // New ids are `id_prefix` and a number.
  ItemTree(std::string root_id, std::string id_prefix);

  Item& root() { return items_.at(root_id_); }

  // Null when there is none. A pointer holds until its item is removed.
  Item* find(const std::string& id);
  Item* child(const std::string& parent_id, const std::string& name);
  // The root is "" or "/".
  Item* at_path(const std::string& path);
  // In the order of their making.
  std::vector<Item*> children(const std::string& parent_id);
  std::string path_of(const Item& item) const;
  // Whether `item` is `folder` or lies below it.
  bool is_inside(const Item& item, const Item& folder) const;

  // Neither looks for an item of the same name.
  Item& add_folder(const std::string& parent_id, const std::string& name,
                   int64_t mtime = DEFAULT_MTIME);
  Item& add_file(const std::string& parent_id, const std::string& name, std::string content,
                 int64_t mtime = DEFAULT_MTIME);
  // Both make the missing folders on the way. A file that is there gets a new revision.
  Item& make_folders(const std::string& path);
  Item& put(const std::string& path, std::string content, int64_t mtime = DEFAULT_MTIME);
  // With all that lies below it.
  void remove(const Item& item);

  // What lies below a folder. A second item of one name shows with " (twin)" added.
  Tree view(const std::string& path = "");

  // Whether names that differ only in letter case are the same name.
  bool ignores_case = false;

 private:
  Item& add(const std::string& parent_id, const std::string& name);
  void add_to_view(const Item& folder, const std::string& path, Tree& tree);

  const std::string root_id_;
  const std::string id_prefix_;
  int next_number_ = 100'000;  // of one width, so that ids sort by age
  std::map<std::string, Item> items_;
};
