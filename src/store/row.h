// What the store knows of one name on the volume. FilesDB::db_mutex guards rows and open files.
//
// A row's key is its volume path, and the empty text for the root. A file that was deleted while
// open lives on, in memory only, as an orphan: under a key that begins with ".". What a change in
// the journal deletes or replaces is set aside under "#" and the change's number, until the change
// is carried out or undone.
#pragma once

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/repo_object.h"
#include "store/cache_fd.h"

// Values of RepoObject::operation.
inline constexpr char OP_WRITE[] = "write";  // content to upload, or a folder to create
inline constexpr char OP_WRITE_STREAMING[] = "write_streaming";
inline constexpr char OP_WRITE_ERROR[] = "write_error";  // refused; waits for the next change
inline constexpr char OP_RENAME[] = "rename";
inline constexpr char OP_RENAME_SRC[] = "rename_src";  // the name that a rename has left
inline constexpr char OP_UNLINK[] = "unlink";

// All the opens of one file.
struct OpenFile {
  uint64_t handle = 0;
  std::shared_ptr<CacheFD> cache;
  std::string key;  // follows the row
  int refcount = 0;
  int writers = 0;
  bool written_in_order = false;  // front to back from empty, so it may be streamed
  std::string hidden_name;        // what the FUSE library calls it since its deletion
  std::string download_path;      // where the back-end may have a download running for it
  bool served = false;            // a reader has had bytes of this version, and gets no other
  bool superseded = false;        // the server has another version, which no write would reach
  std::string superseded_key;     // then the key that gives the server's version
  // Of an orphan whose content the server still has: a name of it, and the first change that does
  // not concern that content. The renames before that one lead from the name to the server's copy.
  struct ServerCopy {
    std::string key;
    int64_t before = 0;
  };
  std::optional<ServerCopy> server_copy;
  // The content revision whose cached prefix is known to be of the version that the server has,
  // and the name of that version where the back-end gives one. No byte of another joins it.
  std::optional<uint64_t> confirmed_revision;
  std::string confirmed_version;
  // The confirmation came from a look-up that no download has followed yet.
  bool confirmed_before_download = false;
  std::mutex fetch_mutex;  // one fetch at a time; taken before FilesDB::db_mutex
  std::atomic<int64_t> read_end =
      0;  // of the latest read, which tells reads in order from far ones
};

// When the queue next turns to something, how often that has failed, and how often in a row the
// service has been too busy to judge it.
struct Schedule {
  Milliseconds due{0};
  int failures = 0;
  int busy_answers = 0;
};

// An entry's extended attributes, by name. They stay on this machine.
using Attributes = std::map<std::string, std::string, std::less<>>;

struct Row : RepoObject {
  // The latest change in the journal that concerns this name, or 0. Until that one is carried out,
  // the name means something else on the server: listings leave the row alone and uploads wait.
  int64_t awaits = 0;
  // An upload was begun, so the server may have the file even though its id is still temporary.
  bool offered = false;
  // What the server last listed of the entry, apart from the times and size that the volume shows,
  // which may have been set here. Unknown after an upload or a move, which a server may stamp with
  // a time of its own: then the next listing that agrees with the row on the size tells it.
  int64_t server_mtime = 0;
  int64_t server_size = -1;  // -1: unknown
  Attributes attributes;

  // In memory only.
  uint64_t revision = 0;  // a new number whenever the content changes
  // Pieces past the cached prefix that reads far into the file fetched, by offset, with their ends:
  // in the cache file `kept_in` as well, of content revision `kept_revision`.
  std::map<int64_t, int64_t> kept_pieces;
  std::string kept_in;
  uint64_t kept_revision = 0;
  Schedule schedule;
  Milliseconds last_used{0};
  std::shared_ptr<OpenFile> open;

  // A name that a pending deletion or rename has left.
  bool vacated() const { return size == -1; }
  bool is_folder() const { return isdir == KIND_FOLDER; }
  bool pending() const { return !operation.empty() || awaits != 0; }
  bool streaming() const { return operation == OP_WRITE_STREAMING; }
  // The cache file holds content that the server lacks.
  bool unsent() const {
    return !is_folder() && (operation == OP_WRITE || operation == OP_WRITE_ERROR || streaming());
  }
  bool has_cache_file() const { return !cache_file.empty() && !is_shortcut(); }
  // Whether the kept pieces are of this content, in this cache file, and past its prefix.
  bool keeps_pieces() const {
    return !kept_pieces.empty() && kept_revision == revision && kept_in == cache_file &&
           !unsent() && kept_pieces.begin()->first >= cached_size &&
           kept_pieces.rbegin()->second <= size;
  }
  // Whether the cache file holds [offset, end), in the prefix or in kept pieces.
  bool holds(int64_t offset, int64_t end) const { return held_from(offset, end) >= end; }
  // Where what the cache file holds without a gap from `offset` on ends, looked for up to `end`;
  // `offset` when it lacks that byte.
  int64_t held_from(int64_t offset, int64_t end = INT64_MAX) const {
    int64_t held = std::max(offset, cached_size);  // all before it is there
    if (held >= end || !keeps_pieces()) return held;
    for (;;) {
      const auto after = kept_pieces.upper_bound(held);
      if (after == kept_pieces.begin()) return held;
      const int64_t piece_end = std::prev(after)->second;
      if (piece_end <= held) return held;
      held = piece_end;
      if (held >= end) return held;
    }
  }
  // Where the first kept piece that begins after `offset` does; `size` when none does.
  int64_t next_kept(int64_t offset) const {
    const auto after = keeps_pieces() ? kept_pieces.upper_bound(offset) : kept_pieces.end();
    return after == kept_pieces.end() ? size : after->first;
  }
  // Records the piece [start, end) past the prefix, joined to the kept ones that it touches.
  void keep_piece(int64_t start, int64_t end) {
    if (!keeps_pieces()) {
      kept_pieces.clear();
      kept_in = cache_file;
      kept_revision = revision;
    }
    auto next = kept_pieces.lower_bound(start);
    if (next != kept_pieces.begin() && std::prev(next)->second >= start) {
      start = std::prev(next)->first;
      end = std::max(end, std::prev(next)->second);
      kept_pieces.erase(std::prev(next));
    }
    for (; next != kept_pieces.end() && next->first <= end; next = kept_pieces.erase(next)) {
      end = std::max(end, next->second);
    }
    kept_pieces.emplace(start, end);
  }
  // The prefix has grown to `cached_size`: the kept pieces that it covers are part of it now.
  void absorb_kept_pieces() {
    while (!kept_pieces.empty() && kept_pieces.begin()->first < cached_size) {
      const int64_t end = kept_pieces.begin()->second;
      kept_pieces.erase(kept_pieces.begin());
      if (end > cached_size) kept_pieces.emplace(cached_size, end);
    }
  }
  // What the cache file holds, and is as long as.
  int64_t cached_bytes() const {
    int64_t bytes = cached_size;
    if (keeps_pieces()) {
      for (const auto& [start, end] : kept_pieces) bytes += end - start;
    }
    return bytes;
  }
  int64_t cached_end() const {
    return keeps_pieces() ? std::max(cached_size, kept_pieces.rbegin()->second) : cached_size;
  }
  bool knows_server_copy() const { return server_size >= 0; }
  // Whether the server's copy is another than the one that the row last heard of. The row's own
  // time and size are no guide to that: they may have been set on the volume.
  bool is_changed_on_server(const RepoObject& listed) const {
    if (!id.empty() && !listed.id.empty() && id != listed.id) return true;
    if (listed.is_shortcut() ? cache_file != listed.cache_file : is_shortcut()) return true;
    if (!knows_server_copy()) return listed.size != size;
    return listed.mtime != server_mtime || listed.size != server_size;
  }
  void forget_server_copy() { server_size = -1; }
  // What the server said it holds once we had stored `size` bytes there. Anything else is not ours.
  void learn_server_copy(const std::optional<RepoObject>& stored, int64_t size) {
    server_mtime = stored ? stored->mtime : 0;
    server_size = stored && stored->size == size ? size : -1;
  }
};

inline bool is_orphan(std::string_view key) { return key.starts_with('.'); }
inline bool is_set_aside(std::string_view key) { return key.starts_with('#'); }
inline std::string set_aside_key(int64_t change) { return "#" + std::to_string(change); }
