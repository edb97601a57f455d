// One streaming download: the transfer's thread cuts what arrives into blocks, and one reader at a
// time takes them. Shared by the two; the last to let go frees it.
//
// `mutex_` guards all of it and is a leaf lock, but for `block_cache`'s own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/connection.h"
#include "core/lrucache.h"

struct DownloadBlock {
  static constexpr int64_t SIZE = 1'048'576;

  int64_t index = 0;  // the offset of the stretch of SIZE bytes that it lies in, divided by SIZE
  int64_t start = 0;  // of its first byte: its stretch's, or later in the first of a transfer
  std::string data;   // short at the end of the file, and at the end of a bounded transfer

  int64_t end() const { return start + std::ssize(data); }
};

using SharedBlock = std::shared_ptr<const DownloadBlock>;

// Where the reads of one path have come to. A read far from the last one takes one bounded
// transfer of the few small blocks that it needs, since reading ahead of a reader that jumps about
// only fetches what nobody reads, and makes it wait for that; reading ahead begins when the reads
// go on in order.
class ReadOrder {
 public:
  // `far_block`: what a far read fetches at the least, and where transfers begin.
  explicit ReadOrder(int64_t far_block = Connection::FAR_READ_BLOCK) : far_block_(far_block) {}

  // Where a transfer for a read from `offset` to `read_end` should begin, and end.
  int64_t transfer_start(int64_t offset) const { return offset - offset % far_block_; }
  int64_t transfer_end(int64_t offset, int64_t read_end) const;
  void note(int64_t read_end) { last_end_ = read_end; }

 private:
  // The kernel reads ahead on several threads, so the reads of a reader who goes on in order
  // overtake each other by this much.
  static constexpr int64_t IN_ORDER_GAP = 2 << 20;

  const int64_t far_block_;
  int64_t last_end_ = 0;  // a first read from the start goes on in order
};

// Counts the downloads of the process and what they moved. Once the last has gone after large
// transfers, the memory that they and their libraries freed goes back to the system; after small
// ones there is little to give back, and it would cost a search of the pool each time.
class DownloadCount {
 public:
  DownloadCount() { ++live_; }
  DownloadCount(const DownloadCount&) = delete;
  ~DownloadCount();

  static void moved(size_t bytes) { moved_ += bytes; }

 private:
  static constexpr size_t LARGE = 16 << 20;

  static inline std::atomic<int> live_ = 0;
  static inline std::atomic<size_t> moved_ = 0;  // since memory was last given back
};

class HTTPDownloadHandle {
 public:
  // A reader that stops reading holds the transfer up rather than filling memory.
  static constexpr size_t READ_AHEAD_LIMIT = 30'000'000;

  // Counted from the latest byte, so that a slow line still delivers.
  static constexpr Milliseconds LONGEST_SILENCE = 7s;
  // No limit, for a transfer that fails by itself once its server has been silent too long.
  static constexpr Milliseconds NO_SILENCE_LIMIT = Milliseconds::max();
  // For a transfer that goes on to the end of the file.
  static constexpr int64_t NO_END = INT64_MAX;

  // The transfer takes the bytes from `start_offset` up to `end_offset`. A reader takes the
  // transfer for overdue after `longest_silence` without a new byte.
  explicit HTTPDownloadHandle(int64_t start_offset, Milliseconds longest_silence = LONGEST_SILENCE,
                              int64_t end_offset = NO_END);

  // --- The transfer's side ---

  // Takes the next bytes of a reply with that status, waiting for room. False once cancelled, or
  // once bytes past the end offset came, which a server that ignores the range sends.
  // The first `skipped` of them lie before the start offset, where a server that ignores the range
  // begins: they are dropped, but show as much as the others that the transfer is moving.
  bool append(int status, std::string_view bytes, size_t skipped = 0);
  // As `append` where that would not wait for room; where it would, takes nothing and gives
  // nothing.
  std::optional<bool> append_without_waiting(int status, std::string_view bytes);
  // What may be appended before `append` would wait for room, near enough.
  size_t room() const;
  // Until there is that much room, or the transfer is cancelled.
  void wait_for_room(size_t bytes);
  // The final status. The last, short block counts only when the transfer was `complete`.
  void finish(int status, bool complete);
  // What tells the version of the file that the transfer reads from others, where it is known.
  void set_version(std::string version);
  bool is_cancelled() const { return cancelled; }
  // How much may wait for the reader, READ_AHEAD_LIMIT at first.
  void set_read_ahead_limit(size_t bytes);
  // Each one's part when `transfers` run side by side: what they may hold in all is bounded, though
  // each may hold as much as one alone while it is, and at least a few blocks.
  static size_t read_ahead_share(size_t transfers);

  // --- The reader's side ---

  // Whether the block that holds `offset` is at hand or about to come, so that a new transfer would
  // not be faster.
  bool leads_to(int64_t offset) const;
  // Waits for the block that holds `offset`, of those that the transfer leads to; past the end of
  // the file it holds nothing from there. Null when the transfer failed, or is overdue.
  SharedBlock take(int64_t offset);
  // Whether a reader would have given up waiting by now: the transfer has been silent too long, or
  // the volume has gone offline.
  bool is_overdue() const;
  // 0 until the server has answered.
  int status() const;
  // Empty until it is known, and where it is not.
  std::string version() const;
  bool has_failed() const;
  void cancel();

  const int64_t start_offset;
  const int64_t end_offset;

 private:
  static constexpr size_t CACHED_BLOCKS = 6;

  // Before the blocks, so that it goes after them.
  const DownloadCount counted_;

  // These need `mutex_`.
  void publish_block();
  int64_t next_index() const { return stream.empty() ? filling_.index : stream.front()->index; }
  int64_t filling_room() const {
    return (filling_.index + 1) * DownloadBlock::SIZE - filling_.end();
  }
  bool wait_for_block(std::unique_lock<std::mutex>& lock);
  bool has_room() const {
    return cancelled || stream.size() * DownloadBlock::SIZE <= read_ahead_limit_;
  }
  size_t room_locked() const {
    const size_t held = stream.size() * DownloadBlock::SIZE;
    return cancelled ? read_ahead_limit_ : read_ahead_limit_ - std::min(held, read_ahead_limit_);
  }
  // Waits for room.
  bool append_with(std::unique_lock<std::mutex>& lock, int status, std::string_view bytes,
                   size_t skipped);

  const Milliseconds longest_silence_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  DownloadBlock filling_;
  int64_t received_ = 0;           // of the reply's body, skipped bytes too
  Milliseconds last_received_;     // when `received_` last grew, or the transfer began
  std::deque<SharedBlock> stream;  // received and not yet taken
  LRUCache<int64_t, SharedBlock> block_cache{CACHED_BLOCKS};
  int status_ = 0;
  std::string version_;
  bool finished = false;
  bool failed_ = false;
  std::atomic<bool> cancelled = false;
  size_t read_ahead_limit_ = READ_AHEAD_LIMIT;
};
