// A back-end over a tree in memory, with the habits of the real services and faults on demand.
// `mutex_` guards the tree; the hooks run without it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "core/connection.h"
#include "support/files.h"

struct Habits {
  const char* name;
  bool by_id;
  // What a rename or a creation does where the name is taken.
  enum { REPLACES, REFUSES, KEEPS_BOTH } on_clash;
};
std::ostream& operator<<(std::ostream& out, const Habits& habits);

inline constexpr Habits BY_PATH{"ByPath", false, Habits::REPLACES};
inline constexpr Habits BY_ID{"ById", true, Habits::KEEPS_BOTH};
inline constexpr Habits ALL_HABITS[] = {BY_PATH,
                                        BY_ID,
                                        {"ByPathRefusing", false, Habits::REFUSES},
                                        {"ByIdRefusing", true, Habits::REFUSES}};

class MemoryConnection : public Connection {
 public:
  explicit MemoryConnection(Habits habits);

  // A second entry of one name shows with "(twin)" appended.
  Tree tree();
  // Changes as another client makes them; the paths are those of a Tree.
  void add(const Tree& entries);
  void remove(const std::string& path);
  // Also waits for the request that is being served.
  void set_down(bool is_down);
  // How many requests of a kind ("listdir", "upload" and so on) have arrived.
  int count(const std::string& request);
  // How many bytes the downloads have given.
  int64_t downloaded() const { return downloaded_; }

  // Called around each request. A result that one returns is the answer: `before` keeps the
  // request from being carried out, `after` only hides that it was.
  using Hook = std::function<std::optional<ConnectionResult>(const std::string& request,
                                                             const std::string& path)>;
  Hook before;
  Hook after;
  // Edits each listing.
  std::function<void(std::vector<RepoObject>&)> edit_listing;

  std::atomic<bool> down = false;
  // An account that never got its credentials.
  using Connection::connected;
  uint64_t max_filesize = 1'000'000;
  uint64_t max_size = 1'000'000;
  int64_t far_block = FAR_READ_BLOCK;
  bool ignores_case = false;
  bool renames_folders = true;
  bool renames_stored_entries = true;
  bool needs_length = false;  // before the first byte of an upload
  bool overwrites = false;
  bool dates_entries = true;  // else it gives no times, as some WebDAV servers
  // An upload stands at its name from its first bytes on, as on a server that writes files where
  // they are.
  bool writes_as_it_arrives = false;
  std::string revisions_view = "/none";
  // Characters that no name may hold.
  std::string refused_characters;
  // Whether an entry can be moved into a folder, by their ids; unset for always.
  std::function<bool(const std::string& id, const std::string& folder_id)> movable;

  void ensure_authorization() override {}
  ConnectionResult listdir(const std::string& path, const std::string& id,
                           std::vector<RepoObject>& entries) override;
  ConnectionResult download(const std::string& path, const std::string& key, char* buffer,
                            int64_t offset, int64_t length, int64_t file_size,
                            int32_t* got) override;
  std::string downloaded_version(const std::string& path) override;
  void close(const std::string&) override {}
  ConnectionResult mkdir(const std::string& name, const std::string& parent,
                         int64_t mtime) override;
  ConnectionResult upload(const std::string& path, const std::string& id,
                          const std::string& parent_id, std::shared_ptr<CacheFD> file,
                          CancelFlag* cancel) override;
  ConnectionResult rename(const std::string& from, const std::string& id,
                          const std::string& from_parent, const std::string& to,
                          const std::string& to_parent, bool isdir) override;
  ConnectionResult unlink(const std::string& path, const std::string& id, bool isdir) override;
  Usage usage() override;
  std::string root_object_id() override { return root_id; }
  bool can_rename_dir() override { return renames_folders; }
  bool can_rename_remotely() override { return renames_stored_entries; }
  bool is_folder_marker(const RepoObject& entry) const override { return entry.name == ".marker"; }
  bool rename_overwrites() override { return overwrites; }
  bool takes_name(const std::string& name) override {
    return name.find_first_of(refused_characters) == std::string::npos;
  }
  bool can_move(const std::string& id, const std::string& folder_id) override {
    return !movable || movable(id, folder_id);
  }
  bool shows_only_whole_uploads() override { return !writes_as_it_arrives; }
  uint64_t cache_max_filesize() override { return max_filesize; }
  uint64_t cache_max_size() override { return max_size; }
  int64_t far_read_block() const override { return far_block; }
  std::string folded_name(const std::string& name) override;
  bool in_revisions_view(const std::string& path) override;

 private:
  struct Node {
    std::string parent;
    std::string name;
    bool folder = false;
    std::string content;
    int64_t mtime = 0;
  };

  ConnectionResult serve(const std::string& request, const std::string& path,
                         const std::function<ConnectionResult()>& work);
  // These return a node's id, or the empty text.
  std::string child(const std::string& parent, const std::string& name) const;
  std::string at(const std::string& path) const;
  std::string find(const std::string& path, const std::string& id) const;
  std::string make(Node node);

  // Stores what has arrived of an upload in `node`, which it makes first when that is empty.
  void store_arrived(const std::string& path, const std::string& parent_id, const std::string& id,
                     const std::string& content, std::string& node);
  void erase(const std::string& id);
  RepoObject entry(const std::string& id) const;
  void collect(const std::string& id, const std::string& path, Tree& tree) const;

  const Habits habits_;
  std::mutex mutex_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, int> counts_;
  std::atomic<int64_t> downloaded_ = 0;
  std::map<std::string, std::string> downloaded_versions_;
  int32_t last_number_ = 1000;  // for ids and modification times
};
