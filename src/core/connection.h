// A back-end: one remote storage account, as the volume and the sync queue see it.
//
// Operations are called from many threads at once. Paths are volume paths as the server knows
// them: they begin with "/", and the root is listed as the empty path with the empty id.
//
// What the sync queue relies on, of every back-end:
//  - NETWORK_ERROR whenever the server was not reached or its answer was lost. Such an operation
//    is repeated until it gets an answer, and so is one that a crash cut short, so repeating it
//    must leave nothing behind.
//  - RATE_LIMITED whenever the service is busy and judged nothing, with the pause that it asked
//    for in `retry_after`. That too is repeated until it gets an answer.
//  - Any other failure counts as the server's refusal.
//  - SUCCESS only for the whole job: a complete listing, a completely stored file.
//  - NOT_FOUND when the source of a rename or deletion is missing.
//
// `options_mutex_` guards `options` once set-up is over; the other shared fields are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/connection_result.h"

class CacheFD;

using Options = std::map<std::string, std::string>;

// For `Connection::check_options`. Each throws when an option that the account's type needs is
// missing or empty; the second also when it is no http or https address. A back-end that puts
// "https://" before a bare host name accepts one.
void require_options(const Options& given, std::initializer_list<const char*> keys);
void require_web_address(const Options& given, const std::string& key, bool bare_host = false);
using CancelFlag = std::atomic<bool>;
// (available, total) in bytes.
using Usage = std::pair<uint64_t, uint64_t>;

class Connection {
 public:
  virtual ~Connection() = default;

  // Pacing: `back_off` only lengthens the pause that the next `sleep_for_rate` makes.
  virtual void sleep_for_rate();
  virtual void back_off(int attempt);
  virtual void reset_sleep();
  virtual void bump_sleep_baseline();

  // Obtains or renews the credentials, or connects. May throw.
  virtual void ensure_authorization() = 0;

  virtual bool is_listdirfull_supported() { return false; }
  virtual ConnectionResult listdirfull(std::vector<RepoObject>&) { return GENERIC_ERROR; }
  virtual bool is_list_changes_supported() { return false; }
  virtual ConnectionResult list_changes(std::vector<RepoObject>&) { return GENERIC_ERROR; }

  virtual ConnectionResult listdir(const std::string& path, const std::string& id,
                                   std::vector<RepoObject>& entries) = 0;
  // The entry at `path` alone, as its folder's listing gives it, from a service that can tell of
  // one entry without listing the others; nothing from one that can't. NOT_FOUND may mean only
  // that the service knows the name in another form.
  virtual std::optional<ConnectionResult> look_up_entry(const std::string& /*path*/) {
    return std::nullopt;
  }

  // Puts `length` bytes from `offset` into `buffer` and their count into `got`. `key` is the
  // entry's download address where it has one, else its id. A read far from the last one of the
  // path fetches the blocks of `far_read_block()` bytes that it touches, and no more: a reader who
  // jumps about, as in a database or a disk image, wants a few pages at each place.
  static constexpr int64_t FAR_READ_BLOCK = 64 << 10;
  // Smaller where each byte costs much more than the request that asks for it.
  virtual int64_t far_read_block() const { return FAR_READ_BLOCK; }
  virtual ConnectionResult download(const std::string& path, const std::string& key, char* buffer,
                                    int64_t offset, int64_t length, int64_t file_size,
                                    int32_t* got) = 0;

  // Names the version of the file that the latest `download` of `path` read, where its reply, or a
  // look-up that followed it, told of it; else empty. Two names differ only where the versions do.
  virtual std::string downloaded_version(const std::string&) { return ""; }

  // Drops what is kept open or remembered for reading `path`. Never waits for the network: the
  // store calls it, under its lock, whenever the content at that path changes.
  virtual void close(const std::string& path) = 0;

  // `parent` is the parent's id on an id-based back-end, else its path ("/" for the root).
  virtual ConnectionResult mkdir(const std::string& name, const std::string& parent,
                                 int64_t mtime) = 0;

  // Creates the file when `id` is temporary, else replaces it. The result carries its id.
  virtual ConnectionResult upload(const std::string& path, const std::string& id,
                                  const std::string& parent_id, std::shared_ptr<CacheFD> file,
                                  CancelFlag* cancel) = 0;

  // Where `to` is taken, a back-end may replace that file, refuse, or (if id-based) keep both.
  virtual ConnectionResult rename(const std::string& from, const std::string& id,
                                  const std::string& from_parent, const std::string& to,
                                  const std::string& to_parent, bool isdir) = 0;

  virtual ConnectionResult unlink(const std::string& path, const std::string& id, bool isdir) = 0;

  // May throw.
  virtual Usage usage() = 0;
  virtual std::string root_object_id() = 0;

  // Throws, with a line for the user, when the options can't make a working account. Called before
  // anything is made for the account.
  virtual void check_options(const Options& /*given*/) const {}
  // Called once, when `options` is filled.
  virtual void finish_setup();

  // Makes a remote folder the volume's root. Ends the process when there is no such folder, and
  // throws when the server can't say: the account's own root must never be mounted in its place.
  virtual void set_root_id(const std::string& remote_path);

  virtual bool can_rename_dir() { return true; }
  virtual bool can_rename() { return true; }
  // False where only entries that the server does not have yet can be renamed.
  virtual bool can_rename_remotely() { return true; }
  // Whether the server can move the entry of this id into that folder; the volume answers EXDEV
  // where it can't, so that the move becomes a copy. Temporary ids are not asked about.
  virtual bool can_move(const std::string& /*id*/, const std::string& /*folder_id*/) {
    return true;
  }
  // True where a file at the target is never the reason for a refused rename.
  virtual bool rename_overwrites() { return false; }
  // True where an upload stands at its name only once all of it has arrived, or is put back when
  // it was cut short, so that what a crash left there is either the old file or the whole new one.
  virtual bool shows_only_whole_uploads() { return true; }

  // The largest file that the cache holds whole, and the limit of the whole cache.
  virtual uint64_t cache_max_filesize() { return DEFAULT_CACHE_LIMIT; }
  virtual uint64_t cache_max_size() { return DEFAULT_CACHE_LIMIT; }

  // Whether the server can hold an entry of this name at all. The volume refuses a new name that
  // it can't with EINVAL.
  virtual bool takes_name(const std::string&) { return true; }
  virtual int valid_rename_name(const std::string&) { return 1; }
  virtual std::string valid_upload_name(const std::string& name) { return name; }
  virtual std::string valid_mkdir_name(const std::string& name) { return name; }

  // For a service that takes several names for one, as when it ignores letter case: a text that
  // those names share. Else empty. Called under the store's lock.
  virtual std::string folded_name(const std::string&) { return ""; }

  // Whether `path` lies in a view of earlier versions (its top folder included), where nothing
  // may be changed.
  virtual bool in_revisions_view(const std::string&) { return false; }

  // Whether a listed file is only there to keep its folder in being. A folder with nothing else in
  // it counts as empty, and `unlink` of the folder takes the marker along.
  virtual bool is_folder_marker(const RepoObject&) const { return false; }

  bool is_connected() const { return connected; }
  bool is_id_based() const { return id_based; }
  bool is_mtime_preserved() const { return mtime_preserved; }

  // The option's value, or `fallback` when it is missing or empty.
  std::string option(const std::string& key, const std::string& fallback = "") const;
  bool has_option(const std::string& key) const;

  // Asks the host, waits for its answer and keeps it as the option "password".
  std::string get_password();
  void update_access_token(const std::string& token);
  void update_refresh_token(const std::string& token);
  void update_endpoint(const std::string& endpoint);

  // The pieces between delimiters; a delimiter at the very end adds no empty piece.
  static std::vector<std::string> split(const std::string& text, char delimiter);

  // Filled in before `finish_setup`.
  Options options;
  std::string account_folder;
  // The volume's record of a path, for services that address by something a listing gave.
  std::function<std::optional<RepoObject>(const std::string& path)> stored_entry;

 protected:
  [[noreturn]] static void fail_for_missing_root(const std::string& remote_path);

  std::string root_id;  // written during set-up only, unless a back-end guards it itself
  std::atomic<bool> root_set = false;
  std::atomic<bool> connected = false;
  bool id_based = false;
  bool mtime_preserved = true;
  std::atomic<int> sleep_ms = 0;
  std::atomic<int> sleep_baseline_ms = 0;

 private:
  static constexpr uint64_t DEFAULT_CACHE_LIMIT = 100'000'000;

  mutable std::mutex options_mutex_;
};
