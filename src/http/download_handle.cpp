#include "http/download_handle.h"

#include <algorithm>

#include "core/clock.h"
#include "core/process.h"
#include "platform/processes.h"

namespace {

constexpr Milliseconds STATUS_WAIT = 5s;
// Going offline wakes nobody, so it is looked for this often.
constexpr Milliseconds OFFLINE_POLL = 100ms;
// The reads of one file overtake each other; the blocks passed over stay in the cache for them.
constexpr int64_t MOST_BLOCKS_PASSED_OVER = 3;
constexpr size_t SHARED_READ_AHEAD = 64 << 20;
constexpr size_t LEAST_READ_AHEAD = 4 << 20;

}  // namespace

DownloadCount::~DownloadCount() {
  if (--live_ == 0 && moved_ >= LARGE) {
    moved_ = 0;
    platform::return_free_memory();
  }
}

int64_t ReadOrder::transfer_end(int64_t offset, int64_t read_end) const {
  const int64_t start = transfer_start(offset);
  if (start >= last_end_ - IN_ORDER_GAP && start <= last_end_ + IN_ORDER_GAP) {
    return HTTPDownloadHandle::NO_END;
  }
  const int64_t blocks = (read_end + far_block_ - 1) / far_block_;
  return std::max(blocks * far_block_, start + far_block_);
}

HTTPDownloadHandle::HTTPDownloadHandle(int64_t start_offset, Milliseconds longest_silence,
                                       int64_t end_offset)
    : start_offset(start_offset), end_offset(end_offset), longest_silence_(longest_silence) {
  filling_.index = start_offset / DownloadBlock::SIZE;
  filling_.start = start_offset;
  last_received_ = steady_now();
}

bool HTTPDownloadHandle::append(int status, std::string_view bytes, size_t skipped) {
  std::unique_lock lock(mutex_);
  return append_with(lock, status, bytes, skipped);
}

std::optional<bool> HTTPDownloadHandle::append_without_waiting(int status, std::string_view bytes) {
  std::unique_lock lock(mutex_);
  if (!has_room()) return std::nullopt;
  return append_with(lock, status, bytes, 0);
}

size_t HTTPDownloadHandle::room() const {
  std::lock_guard lock(mutex_);
  return room_locked();
}

void HTTPDownloadHandle::wait_for_room(size_t bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return room_locked() >= std::min(bytes, read_ahead_limit_); });
}

bool HTTPDownloadHandle::append_with(std::unique_lock<std::mutex>& lock, int status,
                                     std::string_view bytes, size_t skipped) {
  if (std::exchange(status_, status) == 0) changed_.notify_all();
  received_ += std::ssize(bytes);
  DownloadCount::moved(bytes.size());
  if (!bytes.empty()) last_received_ = steady_now();
  bytes.remove_prefix(std::min(skipped, bytes.size()));
  // The block after the last one of a bounded transfer begins past its end.
  const auto room = static_cast<size_t>(std::max<int64_t>(end_offset - filling_.end(), 0));
  const bool past_end = bytes.size() > room;
  if (past_end) bytes = bytes.substr(0, room);
  changed_.wait(lock, [this] { return has_room(); });
  while (!bytes.empty() && !cancelled) {
    // Room for no more than the transfer brings: each block of SIZE bytes is mapped anew.
    filling_.data.reserve(std::min((filling_.index + 1) * DownloadBlock::SIZE, end_offset) -
                          filling_.start);
    const std::string_view piece = bytes.substr(0, filling_room());
    filling_.data += piece;
    bytes.remove_prefix(piece.size());
    if (filling_room() == 0) publish_block();
  }
  // The last block of a bounded transfer is complete at its end.
  if (filling_.end() == end_offset && !filling_.data.empty() && !cancelled) publish_block();
  if (past_end && !cancelled) {
    // Complete, whatever the transfer's own end will say.
    finished = true;
    cancelled = true;
    changed_.notify_all();
  }
  return !cancelled;
}

void HTTPDownloadHandle::publish_block() {
  const int64_t next = filling_.index + 1;
  stream.push_back(std::make_shared<DownloadBlock>(
      std::exchange(filling_, {next, next * DownloadBlock::SIZE, {}})));
  changed_.notify_all();
}

void HTTPDownloadHandle::set_read_ahead_limit(size_t bytes) {
  std::lock_guard lock(mutex_);
  read_ahead_limit_ = bytes;
  changed_.notify_all();
}

size_t HTTPDownloadHandle::read_ahead_share(size_t transfers) {
  return std::clamp(SHARED_READ_AHEAD / std::max<size_t>(transfers, 1), LEAST_READ_AHEAD,
                    READ_AHEAD_LIMIT);
}

void HTTPDownloadHandle::finish(int status, bool complete) {
  std::lock_guard lock(mutex_);
  if (finished) return;
  if (complete && !filling_.data.empty()) publish_block();
  status_ = status;
  failed_ = !complete;
  finished = true;
  changed_.notify_all();
}

bool HTTPDownloadHandle::leads_to(int64_t offset) const {
  if (offset < start_offset || offset >= end_offset) return false;
  const int64_t index = offset / DownloadBlock::SIZE;
  std::lock_guard lock(mutex_);
  if (index < next_index()) return block_cache.exists(index);
  if (failed_ && index >= filling_.index) return false;
  return index <= next_index() + MOST_BLOCKS_PASSED_OVER;
}

SharedBlock HTTPDownloadHandle::take(int64_t offset) {
  const int64_t index = offset / DownloadBlock::SIZE;
  std::unique_lock lock(mutex_);
  if (!wait_for(changed_, lock, STATUS_WAIT, [this] { return status_ != 0; })) return nullptr;
  while (next_index() <= index) {
    if (!wait_for_block(lock)) return nullptr;
    if (stream.empty()) {
      return failed_ ? nullptr : std::make_shared<DownloadBlock>(DownloadBlock{index, offset, {}});
    }
    block_cache.put(stream.front()->index, stream.front());
    stream.pop_front();
    changed_.notify_all();
  }
  return block_cache.get(index);
}

// Whether a block, or the transfer's end, came in time.
bool HTTPDownloadHandle::wait_for_block(std::unique_lock<std::mutex>& lock) {
  const auto arrived = [this] { return !stream.empty() || finished; };
  int64_t received = received_;
  Milliseconds last_byte = steady_now();
  while (!wait_for(changed_, lock, OFFLINE_POLL, [&] { return arrived() || !mofs_online; })) {
    if (std::exchange(received, received_) != received_) last_byte = steady_now();
    if (steady_now() - last_byte > longest_silence_) return false;
  }
  return arrived();
}

void HTTPDownloadHandle::set_version(std::string version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}

std::string HTTPDownloadHandle::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

bool HTTPDownloadHandle::is_overdue() const {
  std::lock_guard lock(mutex_);
  const Milliseconds silence = steady_now() - last_received_;
  return !mofs_online || silence > (status_ == 0 ? STATUS_WAIT : longest_silence_);
}

int HTTPDownloadHandle::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool HTTPDownloadHandle::has_failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void HTTPDownloadHandle::cancel() {
  std::lock_guard lock(mutex_);
  cancelled = true;
  changed_.notify_all();
}
