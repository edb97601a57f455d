#include "backends/remote_root.h"

#include <algorithm>

#include "core/paths.h"

bool may_be_remote_folder(std::string remote_root, const RemoteListing& list,
                          Connection& connection) {
  while (remote_root.ends_with('/')) remote_root.pop_back();
  if (remote_root.empty()) return true;

  const std::string parent(parent_key(remote_root));
  std::vector<RepoObject> entries;
  const ConnectionResult listed = list(parent, entries);
  if (listed.error_code() == NOT_FOUND) return false;
  // A parent that is a file can't be listed either; its own parent tells.
  if (!listed.success()) return may_be_remote_folder(parent, list, connection);

  const std::string name = basename_from_path(remote_root);
  const std::string folded = connection.folded_name(name);
  return std::ranges::any_of(entries, [&](const RepoObject& entry) {
    const bool same =
        folded.empty() ? entry.name == name : connection.folded_name(entry.name) == folded;
    return same && entry.isdir == KIND_FOLDER;
  });
}
