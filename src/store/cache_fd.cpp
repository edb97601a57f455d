#include "store/cache_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/hashes.h"
#include "core/log.h"

namespace {

constexpr mode_t CACHE_FILE_MODE = 0700;
constexpr size_t BLOCK_SIZE = 131'072;
// A cancel flag wakes nobody, so it is looked at this often.
constexpr Milliseconds CANCEL_POLL = 10ms;

// Repeats `pread` or `pwrite` until all is done; a failure after some bytes gives their count.
template <typename Call, typename Byte>
ssize_t transfer(Call call, int fd, Byte* bytes, size_t count, int64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t step = call(fd, bytes + done, count - done, offset + done);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0 && done == 0) return -1;
    if (step <= 0) break;
    done += step;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

std::shared_ptr<CacheFD> CacheFD::open(const std::string& path) {
  const auto open_file = [&] {
    return Descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, CACHE_FILE_MODE));
  };
  Descriptor file = open_file();
  // A mode set through the volume lands on the cache file.
  if (!file && errno == EACCES && ::chmod(path.c_str(), CACHE_FILE_MODE) == 0) file = open_file();
  return file ? std::make_shared<CacheFD>(std::move(file)) : nullptr;
}

CacheFD::CacheFD(Descriptor file) : file_(std::move(file)), size_(cache_file_size_local()) {}

ssize_t CacheFD::read_data(void* buffer, size_t count, int64_t offset) const {
  return transfer(::pread, file_.get(), static_cast<char*>(buffer), count, offset);
}

ssize_t CacheFD::write_data(const void* bytes, size_t count, int64_t offset) {
  const ssize_t written =
      transfer(::pwrite, file_.get(), static_cast<const char*>(bytes), count, offset);
  if (written > 0) size_ = std::max<uint64_t>(size_, offset + written);
  return written;
}

bool CacheFD::truncate(uint64_t length) {
  if (::ftruncate(file_.get(), static_cast<off_t>(length)) != 0) return false;
  size_ = length;
  return true;
}

bool CacheFD::sync() { return ::fsync(file_.get()) == 0; }

uint64_t CacheFD::cache_file_size_local() const {
  struct stat status;
  return ::fstat(file_.get(), &status) == 0 ? status.st_size : 0;
}

std::string CacheFD::sha1() const {
  if (!can_rewind_to(0)) return "";
  hashes::SHA1 hash;
  std::vector<char> block(BLOCK_SIZE);
  for (uint64_t at = 0, end = size_; at < end;) {
    const ssize_t count = read_data(block.data(), std::min<uint64_t>(block.size(), end - at), at);
    if (count <= 0) return "";
    hash.add(block.data(), count);
    at += count;
  }
  return hash.getHash();
}

ssize_t CacheFD::read_upload(char* buffer, size_t count, const CancelFlag* cancel) {
  std::unique_lock lock(mutex_);
  uploading_ = true;
  const uint64_t position = upload_position_;
  while (stream_ && position >= size_ && !donewriting_ && !must_abort(cancel)) {
    changed_.wait_for(lock, CANCEL_POLL);
  }
  if (must_abort(cancel) || (position >= stream_start_ && position < gone_end_)) return -1;
  if (position >= size_) {
    if (stream_) log_info("Breaking because donewriting");
    return 0;
  }

  ssize_t taken = -1;
  if (position == stream_front()) {
    taken = static_cast<ssize_t>(take_from_stream(buffer, count));
  } else if (position < stream_front()) {
    const uint64_t stored_end = position < gone_end_ ? stream_start_ : stream_front();
    taken = read_data(buffer, std::min<uint64_t>(count, stored_end - position), position);
  }
  if (taken <= 0) return -1;  // the cache file is shorter than it should be
  upload_position_ = position + taken;
  return taken;
}

bool CacheFD::wait_for_size(uint64_t length, const CancelFlag* cancel) {
  std::unique_lock lock(mutex_);
  if (stream_ && upload_position_ > stream_start_) {
    gone_end_ = std::max<uint64_t>(gone_end_, upload_position_);
    platform::discard_range(file_, stream_start_, gone_end_ - stream_start_);
  }
  while (stream_ && !must_abort(cancel)) {
    if (stream_front() >= length || (waiting() == 0 && donewriting_)) break;
    if (waiting() == 0) {
      changed_.wait_for(lock, CANCEL_POLL);
    } else if (!spool()) {
      stream_failed_ = true;
    }
  }
  return !must_abort(cancel);
}

// Moves one block from the stream into the cache file.
bool CacheFD::spool() {
  std::vector<char> block(BLOCK_SIZE);
  const uint64_t offset = stream_front();
  const size_t count = stream_->sgetn(block.data(), block.size());
  changed_.notify_all();
  return write_data(block.data(), count, offset) == static_cast<ssize_t>(count);
}

size_t CacheFD::take_from_stream(char* buffer, size_t count) {
  const size_t taken = stream_ ? stream_->sgetn(buffer, count) : 0;
  if (taken > 0) gone_end_ = stream_front();
  changed_.notify_all();
  return taken;
}

bool CacheFD::is_growing() const { return is_streaming_initiated() && !donewriting_; }

bool CacheFD::can_rewind_to(uint64_t position) const {
  std::lock_guard lock(mutex_);
  return position >= gone_end_;
}

void CacheFD::begin_streaming(size_t buffer_limit) {
  std::lock_guard lock(mutex_);
  stream_ = std::make_unique<DataStream>();
  buffer_limit_ = buffer_limit;
  stream_start_ = size_;
  donewriting_ = false;
}

void CacheFD::end_streaming(bool failed) {
  std::lock_guard lock(mutex_);
  stream_.reset();
  stream_start_ = gone_end_ = 0;
  stream_failed_ = failed;
  changed_.notify_all();
}

bool CacheFD::end_stream_if_cached() {
  std::lock_guard lock(mutex_);
  if (!donewriting_ || waiting() > 0 || gone_end_ > 0 || stream_failed_) return false;
  stream_.reset();
  changed_.notify_all();
  return true;
}

bool CacheFD::is_streaming_initiated() const {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr;
}

bool CacheFD::is_streaming_buffer_full() const {
  std::lock_guard lock(mutex_);
  return waiting() > buffer_limit_;
}

size_t CacheFD::stream_buffer_bytes_avail() const {
  std::lock_guard lock(mutex_);
  return waiting();
}

size_t CacheFD::streambuffer_putn(const char* bytes, size_t count) {
  std::lock_guard lock(mutex_);
  if (!stream_ || donewriting_ || stream_failed_) return 0;
  size_ += stream_->sputn(bytes, count);
  changed_.notify_all();
  return count;
}

size_t CacheFD::streambuffer_getn(char* buffer, size_t count) {
  std::lock_guard lock(mutex_);
  return take_from_stream(buffer, count);
}

void CacheFD::set_donewriting(bool done) {
  std::lock_guard lock(mutex_);
  donewriting_ = done;
  changed_.notify_all();
}

void CacheFD::wait_for_room() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return waiting() <= buffer_limit_; });
}

void CacheFD::wait_until_drained() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return waiting() == 0; });
}

void CacheFD::wait_for_stream_end(Milliseconds limit) {
  std::unique_lock lock(mutex_);
  wait_for(changed_, lock, limit, [this] { return !stream_; });
}
