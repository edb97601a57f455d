// What is known of the remote tree and what the server is owed: the rows, the journal, the open
// files, the cache, and the workers that bring the server up to date.
//
// Content is a state of its row (OP_WRITE), uploaded once the writes have stopped. Everything that
// shapes the tree goes through the journal. docs/architecture.md tells the life of a row.
//
// `db_mutex` guards every field, the rows and the open files. It is recursive, so that a caller can
// make several calls one step; but the members marked "waits" must be called without it.
// `cache_write_mutex` is held around every change and every read-back of a cache file.
// Lock order: OpenFile::fetch_mutex, `db_mutex`, `cache_write_mutex`.
#pragma once

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/background_thread.h"
#include "core/connection.h"
#include "store/database.h"
#include "store/disk_room.h"
#include "store/journal.h"
#include "store/row_table.h"

// The handle of a file whose content the volume makes up. No open file has it.
inline constexpr uint64_t VIRTUAL_FILE_HANDLE = 100;

// The name of the folder that is made and removed to have a file manager read its parent again.
inline constexpr char RELOAD_PROBE[] = ". ";

class FilesDB {
 public:
  using Lock = std::unique_lock<std::recursive_mutex>;

  // Ends the process when the database can't be opened.
  FilesDB(const std::string& account_folder, std::string cache_folder,
          const std::string& mount_path, Connection* connection);
  ~FilesDB();

  std::recursive_mutex db_mutex;
  std::mutex cache_write_mutex;

  // --- Rows (files_db.cpp) ---

  // A copy of the row, also of a vacated name.
  std::optional<Row> get(const std::string& key);
  // The entry that the volume shows under this key, with its name.
  std::optional<RepoObject> get_repo_object(const std::string& key);
  bool exists(const std::string& key);
  // "." and "..", then the folder's entries; nothing at all for a folder without entries.
  std::vector<RepoObject> get_dir(const std::string& folder);
  bool has_entries(const std::string& folder);
  // False when the row was to be persisted and could not be.
  bool put(const std::string& key, Row row, bool persist);
  // Stores all that has changed, in one transaction. After a failure it stays to be stored.
  bool save();
  // The same, and proof against a power cut.
  bool save_durably();

  // (available, total); -1 for a figure that was never stored.
  std::pair<int64_t, int64_t> usage();
  void update_usage(Usage usage);

  // --- The shape of the tree (files_db_tree.cpp) ---

  enum NameCheck { NAME_OK = 0, NAME_REFUSED = -1, NAME_NEEDS_BUCKET = -2 };
  NameCheck check_new_name(const std::string& key);
  // Whether the server would take the name for that of another entry, `but_for` aside.
  bool has_namesake(const std::string& key, const std::string& but_for = "");
  // Makes a new entry and returns its handle with one reference; else a NameCheck, with errno set.
  int64_t create_fd(const std::string& key, EntryKind kind);
  // Deletes a file or an empty folder. An open file lives on as an orphan.
  void unlink(const std::string& key);
  // Takes back the deletion of an open file, as long as the server has not heard of it.
  void restore(OpenFile& orphan, const std::string& key);
  // Replaces a file or an empty folder at `to`.
  void rename(const std::string& from, const std::string& to);
  // Whether that rename takes the back-end's rename, rather than only other uploads.
  bool renames_remotely(const std::string& from, const std::string& to);

  // --- Listings (files_db_listing.cpp) ---

  // Lists the folder where it lies on the server, and merges what is there. Waits.
  ConnectionResult refresh(const std::string& key);
  // Whether the folder's rows are complete: it was listed, or is new.
  bool is_listed(const std::string& key);
  void update_last_poll(const std::string& key);

  // --- Open files and the cache (files_db_cache.cpp) ---

  // Adds a reference to the entry's open file. Null, with errno set, when there can be none.
  std::shared_ptr<OpenFile> open_fd(const std::string& key);
  void release_data(OpenFile& file);
  std::shared_ptr<OpenFile> cache_fd_from_fh(uint64_t handle);
  std::shared_ptr<OpenFile> cache_fd_from_path(const std::string& key);
  std::shared_ptr<OpenFile> find_hidden(const std::string& hidden_name);
  // An open file whose readers kept the version that the key gave before the server's next one.
  std::shared_ptr<OpenFile> find_superseded(const std::string& key);
  // Empty when the entry has no cache file.
  std::string cachefile_for_path(const std::string& key);

  // The open file's row, whose `cached_size` has been checked against the cache file.
  Row row_of(OpenFile& file);
  // Extends the cached prefix to at least `end`, or to the end of the file. 0 or -errno. Waits.
  int fetch(OpenFile& file, int64_t end);
  // Fetches what the cache file lacks of [offset, end), in whole pieces that are kept past the
  // prefix, so that reading them again costs no request. 0 or -errno, -ENOSPC when the cache has
  // no room for them. Waits.
  int fetch_pieces(OpenFile& file, int64_t offset, int64_t end);
  // Asks the server, once for each open file, whether a prefix that was cached before is still of
  // its version. One of another is dropped, or left to the readers who have had some of it. Waits.
  ConnectionResult confirm_version(OpenFile& file);
  // Downloads a range of the content that `row` describes, past the cache. Waits.
  ConnectionResult download(OpenFile& file, const Row& row, char* buffer, int64_t offset,
                            int64_t length);

  uint64_t cache_used();
  // Whether the cache may grow, if need be at the cost of copies of what the server has.
  bool make_disk_room();
  // The same for a write of `bytes`, which may go by a figure of a moment ago.
  bool make_room_for_write(uint64_t bytes);
  // Holds a writer back while the cache is over its limit, or until its file streams. Waits.
  void wait_for_cache_room(OpenFile& file);

  // --- The queue (files_db_queue.cpp) ---

  // Stores a file's row with changed content, from `first_changed` on, and queues its upload.
  void queue_upload(const std::string& key, Row row, int64_t first_changed);
  // Stops the upload of this cache file, if it sends any byte from `first_changed` on.
  void cancel_active_request(const std::string& cache_file, int64_t first_changed = 0);
  // For when the file's last writer has gone.
  void finish_writing(OpenFile& file);
  // Their last bytes exist only in this process, which must therefore not end before them. Waits.
  void wait_for_closed_streams();
  // Asks for, or gives up, a copy of the entry and all below it that is kept offline.
  void setSyncState(const std::string& key, int state);

  void start();
  // One step of a worker. False when nothing is due. Waits.
  bool work();
  // Nothing is owed and nothing is under way.
  bool is_up_to_date();
  // Nothing is under way, and whatever is owed can't be sent for now.
  bool is_idle();

 private:
  // A listing or download that is under way. No change moves its path until it has ended.
  struct Visit {
    std::string path;
    std::optional<std::string> perhaps_moved_to;  // by a rename whose answer was lost
    // For a listing: names whose changes were made meanwhile, and whether all of it is in doubt.
    std::set<std::string> settled;
    bool outdated = false;
  };
  class VisitScope;

  struct Upload {
    std::string path;
    std::string parent_id;
    Row row;  // as it was when the upload began
    std::shared_ptr<CacheFD> source;
    bool streaming = false;
    CancelFlag cancel = false;
    std::optional<RepoObject> stored;  // what the server says it has, once it has it
  };

  // files_db.cpp
  void load();
  void take_attributes_from_cache_files();
  void recover(const std::string& key);
  bool write_unsaved();
  void report(const std::string& message);

  // files_db_tree.cpp
  bool is_local_only(const Row& row) const;
  bool may_come_back(const std::string& key) const;
  int64_t awaits_at(const std::string& key) const;
  int64_t awaits_along(std::string_view key) const;
  std::string server_path(const std::string& key) const;
  std::string parent_id_of(const std::string& key) const;
  Change change_for(const char* operation, const std::string& key, const Row& row) const;
  void queue_mkdir(const std::string& key);
  void retry_parents(const std::string& key);
  void retry_tree(const std::string& key);
  void vacate(const std::string& key, const char* operation, int64_t awaits);
  void set_aside(const std::string& key, int64_t change, bool with_content = true);
  std::optional<Row> take_set_aside(int64_t change);
  void discard(const std::string& key);
  void leave_to_readers(const std::string& key, Row& row);
  void move_rows(const std::string& from, const std::string& to, int64_t awaits_from,
                 int64_t awaits_to);
  void rename_dir(const std::string& from, const std::string& to);
  void rename_by_upload(const std::string& from, const std::string& to);
  void rename_new_folder(const std::string& from, const std::string& to);
  void rename_on_server(const std::string& from, const std::string& to);

  // files_db_undo.cpp
  void undo_first_change();
  void undo_mkdir(const Change& change);
  void undo_unlink(const Change& change, int64_t awaits, bool brought_by_rename,
                   std::vector<std::string>& touched);
  void undo_rename(const Change& change, int64_t awaits, std::vector<std::string>& touched);
  std::string make_way(const std::string& key, int64_t awaits);
  void move_back(const std::string& from, const std::string& to, int64_t awaits);
  void put_back(const std::string& key, Row row, int64_t awaits);
  int64_t queue_put_back(const Change& rename);

  // files_db_listing.cpp
  void update_dir(const std::string& folder, std::vector<RepoObject> entries, const Visit& visit);
  void leave_out_names_too_long(std::vector<RepoObject>& entries, const std::string& path);
  void merge_entry(const std::string& key, const RepoObject& entry, bool kept_offline,
                   bool known_changed = false);
  // For a file that was looked up. `key` is a copy, since an open file's key changes meanwhile.
  void merge_changed(std::string key, const RepoObject& entry, bool known_changed);
  void forget_tree(const std::string& key);
  void note_settled(const std::string& path);

  // files_db_cache.cpp
  std::string cache_path(const Row& row) const { return cache_folder_ + row.cache_file; }
  // A name that no cache file has.
  std::string new_cache_file() const;
  void drop_content(Row& row);
  void unlink_data(const std::string& path);
  void keep_stray_cache_files();
  void drop_forgotten_pieces();
  void close_downloads(const std::string& path);
  ConnectionResult fetch_prefix(OpenFile& file, int64_t end, int& cache_error);
  ConnectionResult fetch_piece(OpenFile& file, const Row& row, int& cache_error);
  ConnectionResult keep_pieces(OpenFile& file, int64_t& start, int64_t end, int& cache_error);
  bool has_cache_room(int64_t length);
  bool store_piece(OpenFile& file, const char* piece, int64_t offset, int64_t length,
                   int& cache_error);
  bool can_confirm(const OpenFile& file, const Row& row) const;
  bool needs_confirming(const OpenFile& file, const Row& row) const;
  bool take_version(OpenFile& file, const Row& row, const std::string& version);
  ConnectionResult check_version(OpenFile& file, bool known_changed);
  ConnectionResult look_up_version(const OpenFile& file, const Row& row, Lock& lock,
                                   const std::string& path, bool known_changed);
  ConnectionResult confirm_after_download(OpenFile& file, const Row& row, Lock& lock,
                                          const std::string& path);
  uint64_t evictable_bytes() const { return rows_.cached_bytes() - rows_.kept_bytes(); }
  void evict_down_to(uint64_t limit);

  // files_db_queue.cpp
  enum class Verdict { DONE, LATER, REFUSED };
  enum class Rescue { NONE_DUE, FETCHED, LATER };
  Milliseconds worker_step();
  void wake_workers();
  void probe_server(Lock& lock);
  ConnectionResult attempt(Lock& lock, const std::string& status,
                           const std::function<ConnectionResult()>& request);
  Verdict judge(const ConnectionResult& result, Schedule& schedule);
  bool process_change(Lock& lock);
  void finish_change(const Change& change, const RepoObject& made,
                     const std::optional<RepoObject>& stored = std::nullopt);
  bool is_whole_here(const Change& rename) const;
  void retire_change(int64_t number);
  bool process_stale_folder(Lock& lock);
  bool op_process_download(Lock& lock);
  Rescue rescue_orphans(Lock& lock, const std::function<bool(const std::string&)>& endangered);
  ConnectionResult keep_offline(const std::string& key);

  // files_db_upload.cpp
  bool should_stream(const Row& row);
  bool is_uploading(const Row& row) const;
  int64_t upload_awaits(const std::string& key) const;
  std::optional<std::string> next_upload();
  bool op_process_upload(Lock& lock);
  ConnectionResult send(Upload& upload);
  void finish_upload(const Upload& upload, const std::string& id);
  void fail_upload(const Upload& upload, ConnectionResult result);
  void refuse_upload(const std::string& key);
  void end_stream(const Upload& upload, bool succeeded);
  void forget_streamed(const std::string& key);
  bool check_stream(Lock& lock, const std::string& key);
  void lose_stream(const std::string& key);

  Connection* const connection_;
  const std::string cache_folder_;
  DiskRoom disk_room_;
  const std::string recovered_folder_;  // for cache files that no row names
  Database database_;
  RowTable rows_;
  Journal journal_;
  uint64_t last_revision_ = 0;
  std::vector<std::string> dropped_files_;  // deleted once no stored row names them
  bool pieces_found_no_room_ = false;       // since the last close, by a search of the rows
  std::vector<std::string> unreported_;     // from before there was a host to tell

  std::map<uint64_t, std::shared_ptr<OpenFile>> open_files_;
  uint64_t last_handle_ = VIRTUAL_FILE_HANDLE;

  std::condition_variable_any progress_;  // something has begun or ended
  std::list<Visit> visits_;
  std::list<Upload> uploads_;
  std::set<std::string> downloads_;       // keys that are being fetched to be kept offline
  std::set<std::string> stale_folders_;   // to be listed, since the server differs from the rows
  std::set<std::string> names_too_long_;  // the server paths of those, each logged once
  // What an undo has yet to settle.
  struct Undoing {
    // Files set aside by deletions that an undone rename is to take back, by where it took them.
    std::map<std::string, Row> returning;
    // What had to make way: the key that it had, and the one that it has now.
    std::vector<std::pair<std::string, std::string>> displaced;
  };
  Undoing undoing_;
  bool changing_ = false;  // the journal's first change is being carried out
  int busy_workers_ = 0;
  bool reported_active_ = false;
  bool stalled_ = false;  // the latest attempt met an outage
  Milliseconds next_probe_{0};

  std::vector<std::unique_ptr<BackgroundThread>> workers_;
  std::unique_ptr<BackgroundThread> prober_;  // every worker may be busy for hours
  std::unique_ptr<BackgroundThread> cache_scan_;
};

inline FilesDB* files_db = nullptr;

// Registers a Visit of the place where `key` lies on the server, once no change is moving it. Made
// and destroyed under `lock`; `key` is read again after each wait.
class FilesDB::VisitScope {
 public:
  VisitScope(FilesDB& files, Lock& lock, const std::string& key);
  ~VisitScope();

  const Visit& operator*() const { return *visit_; }
  const Visit* operator->() const { return &*visit_; }

 private:
  FilesDB& files_;
  Lock& lock_;
  std::list<Visit>::iterator visit_;
};
