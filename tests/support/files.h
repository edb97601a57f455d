// Local files for tests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

class CacheFD;

// A fresh folder that other users may enter, removed with all that is in it.
class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Both throw on failure.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Every entry below a folder by its path from there: "/a/f" with its content, "/a/" for a folder.
using Tree = std::map<std::string, std::string>;
Tree read_tree(const std::string& folder);
// A line for each path at which the two differ.
std::string differences(const Tree& expected, const Tree& found);
// Adds the folders that the paths imply, as an object store's listings do.
Tree with_implied_folders(Tree tree);

// Bytes that show when a piece is lost, doubled or out of place.
std::string random_bytes(size_t count, unsigned seed = 1);

// An open cache file with that content, ready to be uploaded.
std::shared_ptr<CacheFD> cache_file_with(const std::string& content, int64_t mtime = 1'600'000'000);
