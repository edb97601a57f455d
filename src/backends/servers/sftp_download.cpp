#include "backends/servers/sftp_download.h"

#include <algorithm>

namespace {

// libssh2 keeps requests for four times the size of a read in flight. The largest chunk fills a
// fast line; the first is small, so that a reader who wants a few bytes has them soon.
constexpr size_t FIRST_CHUNK = 256 << 10;
constexpr size_t LARGEST_CHUNK = 2 << 20;
// A smaller one would make too many calls: the reader is far behind, and its download waits until
// it has room for a first chunk and all that that asks for.
constexpr size_t SMALLEST_CHUNK = 64 << 10;
constexpr size_t ROOM_TO_GO_ON = 5 * FIRST_CHUNK;
// Past four times its size, libssh2 may ask for up to one request more.
constexpr size_t LONGEST_REQUEST = 30'000;
// Before a bounded end, each chunk is a quarter of what is left, or the server would read and send
// three times that much past the end for nothing.
constexpr size_t IN_FLIGHT_FACTOR = 4;
// But a page just before a bounded end: the few pages of a far read are all that is left from the
// start, and more would be read and sent for nothing.
constexpr int64_t SMALLEST_LAST_CHUNK = 4 << 10;
// What a download reads in a stint before it ends it for another that waits, and then reads
// what it asked for. Far longer than the line takes to empty and fill again.
constexpr int64_t STINT = 8 << 20;
// A status that the blocks take for a file that could be opened.
constexpr int OPENED = 200;

}  // namespace

std::unique_lock<std::mutex> SessionLock::take() {
  ++waiting_;
  for (int overdue; (overdue = overdue_) > 0;) overdue_.wait(overdue);
  std::unique_lock lock(mutex_);
  --waiting_;
  ++turns_;
  turns_.notify_all();
  return lock;
}

// Only the operations that wait already go first, and later ones wait for the download: a stream
// of operations that never pauses, as when several threads list at once, would otherwise keep it
// from its turn until its reader gave up.
std::unique_lock<std::mutex> SessionLock::take_after_others() {
  const uint64_t due = turns_ + waiting_;
  for (uint64_t turns; (turns = turns_) < due;) turns_.wait(turns);
  {
    std::unique_lock line(line_mutex_);
    std::condition_variable woken;
    line_.push_back(&woken);
    woken.wait(line, [&] { return line_.front() == &woken && !next_waits_; });
    line_.pop_front();
    next_waits_ = true;
  }
  ++overdue_;
  std::unique_lock lock(mutex_);
  {
    std::lock_guard line(line_mutex_);
    next_waits_ = false;
    if (!line_.empty()) line_.front()->notify_one();
  }
  if (--overdue_ == 0) overdue_.notify_all();
  return lock;
}

SessionLock::Stint::Stint(SessionLock& lock, const HTTPDownloadHandle& download)
    : lock_(&lock), download_(download) {
  std::unique_lock stints(lock.stints_mutex_);
  lock.stints_.push_back(&download);
  lock.stints_changed_.wait(
      stints, [&] { return lock.stints_.front() == &download || download.is_cancelled(); });
  if (lock.stints_.front() == &download) return;
  std::erase(lock.stints_, &download);
  lock_ = nullptr;
}

void SessionLock::Stint::end() {
  if (!lock_) return;
  {
    std::lock_guard stints(lock_->stints_mutex_);
    std::erase(lock_->stints_, &download_);
  }
  lock_->stints_changed_.notify_all();
  lock_ = nullptr;
}

bool SessionLock::others_wait_for_stints() {
  std::lock_guard stints(stints_mutex_);
  return stints_.size() > 1;
}

void SessionLock::wake() {
  std::lock_guard stints(stints_mutex_);
  stints_changed_.notify_all();
}

// A reader waits for as long as the session does: it gives up on a silent server by itself, and the
// operations that go before a chunk end too.
SftpDownload::SftpDownload(SessionLock& lock, std::shared_ptr<SftpSession> session,
                           std::unique_ptr<SftpFile> file, int64_t offset, int64_t end)
    : blocks(offset, HTTPDownloadHandle::NO_SILENCE_LIMIT, end),
      lock_(lock),
      session_(std::move(session)),
      file_(std::move(file)),
      position_(offset),
      chunk_(FIRST_CHUNK) {
  blocks.append(OPENED, {});
}

void SftpDownload::run() {
  // A far read's few pages need no room for the largest chunk, which is mapped anew each time.
  const auto buffer_size = static_cast<size_t>(
      std::min<int64_t>(LARGEST_CHUNK, blocks.end_offset - blocks.start_offset));
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  if (blocks.end_offset != HTTPDownloadHandle::NO_END) {
    for (;;) {
      const Chunk read =
          read_chunk(buffer.get(), [&](const SftpFile&) { return next_chunk_size(); });
      if (read.end) return end(*read.end);
      if (read.count == 0) return end(SUCCESS);
      if (!blocks.append(OPENED, {buffer.get(), read.count})) return;
    }
  }
  std::string held;
  for (;;) {
    SessionLock::Stint stint(lock_, blocks);
    if (!stint) return;  // cancelled, which the readers were told
    const std::optional<ConnectionResultErrorCode> ended =
        read_stint({buffer.get(), buffer_size}, held);
    stint.end();
    // Its reader may have stopped reading, and holds up no other download now.
    if (!held.empty() && !blocks.append(OPENED, held)) return;
    std::string().swap(held);
    if (ended) return end(*ended);
    blocks.wait_for_room(ROOM_TO_GO_ON);
  }
}

// Until another download waits for a stint and this one has read STINT bytes, or its reader has too
// little room for what a chunk would ask for. It then reads what it has asked for, without asking
// for more; what the reader has no room for after all goes to `held`.
std::optional<ConnectionResultErrorCode> SftpDownload::read_stint(std::span<char> buffer,
                                                                  std::string& held) {
  const int64_t start = position_;
  bool ending = false;
  const auto size = [&](const SftpFile& file) {
    if (!ending && position_ - start >= STINT) ending = lock_.others_wait_for_stints();
    if (!ending) {
      // The chunk and all that it asks for, which is read before the stint ends.
      const size_t room = blocks.room();
      const size_t chunk =
          std::min(next_chunk_size(), (room - std::min(room, LONGEST_REQUEST)) / IN_FLIGHT_FACTOR);
      if (chunk >= SMALLEST_CHUNK) return chunk;
      ending = true;
    }
    return file.quiet_read_size(buffer.size());
  };
  for (;;) {
    const Chunk read = read_chunk(buffer.data(), size);
    if (read.end) return read.end;
    if (read.count == 0) return std::nullopt;  // all that was asked for has come
    const std::string_view bytes(buffer.data(), read.count);
    if (held.empty()) {
      const std::optional<bool> appended = blocks.append_without_waiting(OPENED, bytes);
      if (appended && !*appended) return CANCELLED;
      if (appended) continue;
    }
    held += bytes;
    ending = true;
  }
}

SftpDownload::Chunk SftpDownload::read_chunk(char* buffer,
                                             const std::function<size_t(const SftpFile&)>& size) {
  std::unique_lock lock = lock_.take_after_others();
  if (!file_ || blocks.is_cancelled()) return {.end = CANCELLED};
  const size_t wanted = size(*file_);
  if (wanted == 0) return {};
  const ssize_t count = file_->read({buffer, wanted});
  if (count > 0) {
    position_ += count;
    chunk_ = std::min(2 * chunk_, LARGEST_CHUNK);
    return {.count = static_cast<size_t>(count), .end = std::nullopt};
  }
  if (count == 0) return {.end = SUCCESS};  // the file stays open for reads elsewhere in it
  file_.reset();
  return {.end = session_->is_lost() ? NETWORK_ERROR : GENERIC_ERROR};
}

size_t SftpDownload::next_chunk_size() const {
  const int64_t left = blocks.end_offset - position_;
  return static_cast<size_t>(std::min<int64_t>(
      chunk_, std::min(left, std::max(left / static_cast<int64_t>(IN_FLIGHT_FACTOR),
                                      SMALLEST_LAST_CHUNK))));
}

void SftpDownload::stop() {
  file_.reset();
  cancel();
}

std::unique_ptr<SftpFile> SftpDownload::hand_over(const std::shared_ptr<SftpSession>& session) {
  cancel();
  return session == session_ ? std::move(file_) : nullptr;
}

// The first failure stays, and so does its end of the blocks.
void SftpDownload::end(ConnectionResultErrorCode failure) {
  {
    std::lock_guard lock(ending_);
    if (failure_ != SUCCESS) return;
    failure_ = failure;
    blocks.finish(OPENED, failure == SUCCESS);
    if (failure != SUCCESS) blocks.cancel();
  }
  lock_.wake();
}
