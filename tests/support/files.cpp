#include "support/files.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "store/cache_fd.h"

namespace fs = std::filesystem;

TempFolder::TempFolder() : path_(fs::temp_directory_path() / "mofs-test-XXXXXX") {
  if (!mkdtemp(path_.data())) throw std::runtime_error("Can't make " + path_);
  fs::permissions(path_, fs::perms(0755));
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("Can't open " + path + ": " + std::strerror(errno));
  file.exceptions(std::ios::badbit);
  std::string content;
  for (char piece[64 * 1024]; file;) content.append(piece, file.read(piece, sizeof piece).gcount());
  return content;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary);
  file << content;
  file.close();
  if (!file) throw std::runtime_error("Can't write " + path + ": " + std::strerror(errno));
}

Tree read_tree(const std::string& folder) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string path = entry.path().string().substr(folder.size());
    if (entry.is_directory()) {
      tree[path + "/"] = "";
    } else {
      tree[path] = read_file(entry.path());
    }
  }
  return tree;
}

std::string differences(const Tree& expected, const Tree& found) {
  std::string lines;
  for (const auto& [path, content] : expected) {
    if (!found.contains(path)) {
      lines += "missing: " + path + "\n";
    } else if (found.at(path) != content) {
      lines += "other content: " + path + "\n";
    }
  }
  for (const auto& [path, content] : found) {
    if (!expected.contains(path)) lines += "left over: " + path + "\n";
  }
  return lines;
}

Tree with_implied_folders(Tree tree) {
  for (const auto& [path, content] : tree) {
    for (size_t slash = 0; (slash = path.find('/', slash + 1)) != std::string::npos;) {
      tree.try_emplace(path.substr(0, slash + 1));
    }
  }
  return tree;
}

std::string random_bytes(size_t count, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(count + sizeof(uint64_t), '\0');
  for (size_t at = 0; at < count; at += sizeof(uint64_t)) {
    const uint64_t word = generator();
    std::memcpy(&bytes[at], &word, sizeof word);
  }
  bytes.resize(count);
  return bytes;
}

std::shared_ptr<CacheFD> cache_file_with(const std::string& content, int64_t mtime) {
  const TempFolder folder;
  write_file(folder / "content", content);
  auto file = CacheFD::open(folder / "content");
  file->set_mtime(mtime);
  return file;
}
