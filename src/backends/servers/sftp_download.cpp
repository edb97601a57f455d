#include "backends/servers/sftp_download.h"

#include <algorithm>

namespace {

// libssh2 keeps requests for four times the size of a read in flight. The largest chunk fills a
// fast line; the first is small, so that a reader who wants a few bytes has them soon.
constexpr size_t FIRST_CHUNK = 256 << 10;
constexpr size_t LARGEST_CHUNK = 2 << 20;
// Before a bounded end, each chunk is a quarter of what is left, or the server would read and send
// three times that much past the end for nothing.
constexpr int64_t IN_FLIGHT_FACTOR = 4;
// One request of libssh2's, near enough: a smaller chunk would leave the line idle between turns.
constexpr int64_t SMALLEST_CHUNK = 32 << 10;
// But a page just before a bounded end: the few pages of a far read are all that is left from the
// start, and more would be read and sent for nothing.
constexpr int64_t SMALLEST_LAST_CHUNK = 4 << 10;
// What the downloads of a session may have asked for and not yet received, all together: as much
// as one alone needs to fill the line.
constexpr size_t SESSION_IN_FLIGHT = IN_FLIGHT_FACTOR * LARGEST_CHUNK;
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

// A reader waits for as long as the session does: it gives up on a silent server by itself, and the
// operations that go before a chunk end too.
SftpDownload::SftpDownload(SessionLock& lock, std::shared_ptr<SftpSession> session,
                           std::unique_ptr<SftpFile> file, int64_t offset, int64_t end)
    : blocks(offset, HTTPDownloadHandle::NO_SILENCE_LIMIT, end),
      lock_(lock),
      session_(std::move(session)),
      file_(std::move(file)) {
  blocks.append(OPENED, {});
}

void SftpDownload::run() {
  const SessionLock::Reader counted(lock_);
  // A far read's few pages need no room for the largest chunk, which is mapped anew each time.
  const auto buffer_size = static_cast<size_t>(
      std::min<int64_t>(LARGEST_CHUNK, blocks.end_offset - blocks.start_offset));
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  int64_t position = blocks.start_offset;
  for (size_t chunk = FIRST_CHUNK;; chunk = std::min(2 * chunk, LARGEST_CHUNK)) {
    std::unique_lock lock = lock_.take_after_others();
    if (!file_ || blocks.is_cancelled()) return;  // which the readers were told
    const int64_t left = blocks.end_offset - position;
    const auto share =
        static_cast<int64_t>(SESSION_IN_FLIGHT / IN_FLIGHT_FACTOR / std::max(lock_.readers(), 1));
    const auto wanted = static_cast<size_t>(
        std::min<int64_t>(std::min<int64_t>(chunk, std::max(share, SMALLEST_CHUNK)),
                          std::min(left, std::max(left / IN_FLIGHT_FACTOR, SMALLEST_LAST_CHUNK))));
    const ssize_t count = wanted == 0 ? 0 : file_->read({buffer.get(), wanted});
    if (count == 0) {
      lock.unlock();
      return end(SUCCESS);  // the file stays open for reads elsewhere in it
    }
    if (count < 0) {
      file_.reset();
      const bool lost = session_->is_lost();
      lock.unlock();
      return end(lost ? NETWORK_ERROR : GENERIC_ERROR);
    }
    lock.unlock();
    position += count;
    if (!blocks.append(OPENED, {buffer.get(), static_cast<size_t>(count)})) return;
  }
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
  std::lock_guard lock(ending_);
  if (failure_ != SUCCESS) return;
  failure_ = failure;
  blocks.finish(OPENED, failure == SUCCESS);
  if (failure != SUCCESS) blocks.cancel();
}
