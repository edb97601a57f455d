#include "core/paths.h"

std::string basename_from_path(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

std::string dirname_from_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string container_from_path(std::string_view path) {
  if (path.empty()) return "";
  path.remove_prefix(1);
  return std::string(path.substr(0, path.find('/')));
}

std::string object_name_from_path(std::string_view path) {
  const size_t slash = path.find('/', 1);
  return slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
}

std::string_view parent_key(std::string_view key) {
  const size_t slash = key.rfind('/');
  return key.substr(0, slash == std::string_view::npos ? 0 : slash);
}

std::string child_path(std::string_view folder, std::string_view name) {
  return std::string(folder == "/" ? "" : folder).append("/").append(name);
}

bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool is_within(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string path_beside(std::string_view path, std::string_view suffix, size_t room) {
  const size_t name = path.size() - path.rfind('/') - 1;
  const std::string_view kept =
      name + suffix.size() + room <= LONGEST_NAME ? path : path.substr(0, path.size() - name);
  return std::string(kept) + std::string(suffix);
}

std::string moved_path(const std::string& path, std::string_view from, std::string_view to) {
  return is_within(path, from) ? std::string(to) + path.substr(from.size()) : path;
}
