#include "volume/volume_paths.h"

#include <algorithm>

#include "core/paths.h"
#include "core/text.h"
#include "store/files_db.h"

std::string key_for(std::string_view path) {
  if (path.size() <= 1) return "";
  std::string key(path);
  FilesDB::Lock lock(files_db->db_mutex);
  if (files_db->exists(key)) return key;

  const std::string name = basename_from_path(path);
  if (const auto file = is_hidden_name(path) ? files_db->find_hidden(name) : nullptr) {
    return file->key;
  }
  const std::string folder = key_for(parent_key(path)) + "/";
  return folder + (files_db->exists(folder + name) ? name : normalized_string(name));
}

std::string folder_key_for(std::string_view path) {
  const std::string key = key_for(path);
  if (files_db->exists(key)) return key;
  const std::string decomposed = normalized_stringd(path);
  return files_db->exists(decomposed) ? decomposed : key;
}

bool is_name_too_long(std::string_view key) {
  return key.size() - (key.rfind('/') + 1) > LONGEST_NAME;
}

bool has_name_too_long(std::string_view path) {
  for (size_t start = 0; start < path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end - start > LONGEST_NAME) return true;
    start = end + 1;
  }
  return false;
}

bool is_hidden_name(std::string_view path) {
  constexpr std::string_view PREFIX = ".fuse_hidden";
  constexpr size_t DIGITS = 16;
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return name.starts_with(PREFIX) && name.size() == PREFIX.size() + DIGITS;
}

bool is_shortcut_name(std::string_view path) {
  return path.ends_with(".webloc") || path.ends_with(".url");
}
