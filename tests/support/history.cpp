#include "support/history.h"

#include <sstream>

#include "core/connection.h"
#include "core/paths.h"

std::ostream& operator<<(std::ostream& out, const Operation& operation) {
  out << operation.verb << " " << operation.path << " " << operation.text.substr(0, 40);
  if (operation.text.size() > 40) out << "...(" << operation.text.size() << ")";
  if (operation.verb == "patch" || operation.verb == "truncate") out << " " << operation.number;
  return out;
}

std::vector<Operation> parse_operations(const std::string& script) {
  std::vector<Operation> operations;
  for (const std::string& step : Connection::split(script, ';')) {
    Operation& operation = operations.emplace_back();
    std::istringstream words(step);
    words >> operation.verb >> operation.path;
    if (operation.verb != "truncate") words >> operation.text;
    words >> operation.number;
  }
  return operations;
}

void TreeModel::apply(const Operation& operation) {
  const auto& [verb, path, text, number] = operation;
  if (verb == "write") tree[path] = text;
  if (verb == "append") tree[path] += text;
  if (verb == "truncate") tree[path].resize(number);
  if (verb == "rm") tree.erase(path);
  if (verb == "mkdir") tree[path + "/"] = "";
  if (verb == "rmdir") tree.erase(path + "/");
  if (verb == "patch") {
    std::string& content = tree[path];
    content.resize(std::max(content.size(), number + text.size()));
    content.replace(number, text.size(), text);
  }
  if (verb == "mv") {
    tree.erase(text);
    Tree moved;
    for (auto& [key, content] : tree) moved[moved_path(key, path, text)] = std::move(content);
    tree = std::move(moved);
  }
}

bool TreeModel::has_entries(const std::string& folder) const {
  const auto next = tree.upper_bound(folder + "/");
  return next != tree.end() && is_within(next->first, folder);
}

bool TreeModel::allows(const Operation& operation) const {
  const auto& [verb, path, text, number] = operation;
  const bool file = tree.contains(path);
  const bool folder = tree.contains(path + "/");
  if (verb == "write") return !folder;
  if (verb == "mkdir") return !file && !folder;
  if (verb == "rmdir") return folder && !has_entries(path);
  if (verb != "mv") return file;
  if (is_within(text, path)) return false;
  return file ? !tree.contains(text + "/") : folder && !tree.contains(text) && !has_entries(text);
}

Operation TreeModel::random_operation(std::mt19937& random, size_t longest_text) const {
  static const std::vector<std::string> VERBS = {
      "write", "write", "append", "patch", "truncate", "read",  "read",  "mv",
      "mv",    "mv",    "mv",     "rm",    "rm",       "mkdir", "rmdir", "rmdir"};
  static const std::vector<std::string> NAMES = {"a", "b", "c%", "d'_"};
  const auto pick = [&](const std::vector<std::string>& choices) {
    return choices[random() % choices.size()];
  };
  std::vector<std::string> folders = {"/"};
  for (const auto& [path, content] : tree) {
    if (path.ends_with('/')) folders.push_back(path);
  }

  for (;;) {
    Operation operation{pick(VERBS), pick(folders) + pick(NAMES), "", 0};
    if (operation.verb == "mv") operation.text = pick(folders) + pick(NAMES);
    if (!allows(operation)) continue;
    if (operation.verb == "write" || operation.verb == "append" || operation.verb == "patch") {
      operation.text.resize(random() % longest_text + (operation.verb != "write"));
      for (char& c : operation.text) c = static_cast<char>('a' + random() % 26);
    }
    operation.number = static_cast<int64_t>(random() % longest_text);
    return operation;
  }
}
