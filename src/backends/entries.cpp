#include "backends/entries.h"

#include "core/clock.h"
#include "core/paths.h"

RepoObject changed_entry(const std::string& path, bool isdir, int64_t size) {
  RepoObject entry;
  entry.name = basename_from_path(path);
  entry.isdir = isdir ? KIND_FOLDER : KIND_FILE;
  entry.size = size;
  entry.mtime = now_seconds();
  return entry;
}

RepoObject plain_folder(const std::string& name) {
  RepoObject folder;
  folder.name = name;
  folder.isdir = KIND_FOLDER;
  folder.permissions = LISTED_PERMISSIONS;
  folder.mtime = now_seconds();
  return folder;
}

RepoObject folder_of_prefix(std::string_view prefix) {
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  return plain_folder(basename_from_path(prefix));
}

RepoObject virtual_folder(const std::string& name, const std::string& id) {
  RepoObject folder = plain_folder(name);
  folder.id = id;
  folder.permissions = 0550;
  return folder;
}

RepoObject shared_with_me_folder() { return virtual_folder("Shared with Me", SHARED_WITH_ME_ID); }

Usage usage_of_quota(uint64_t quota, uint64_t used) {
  return {used < quota ? quota - used : 0, quota};
}

Usage lenient_usage_of_quota(uint64_t quota, uint64_t used) {
  return usage_of_quota(quota, used < quota ? used : 0);
}
