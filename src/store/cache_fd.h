// One open cache file, and the source of an upload's bytes.
//
// A file too large for the cache is streamed: from `begin_streaming` on, the writer's bytes go into
// a buffer in memory, from which the upload takes them, and `size` grows until `donewriting`.
// Any other upload is given a CacheFD of its own, whose size stays as it is.
//
// An upload reads with `read_upload`, which hides the difference. One that must announce a length
// first calls `wait_for_size`.
//
// `mutex_` guards the stream and the positions; it is a leaf lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/connection.h"
#include "platform/descriptor.h"
#include "store/data_stream.h"

class CacheFD {
 public:
  static constexpr size_t STREAM_BUFFER_LIMIT = 1'010'000'000;
  static constexpr uint64_t WHOLE_FILE = std::numeric_limits<uint64_t>::max();

  // Opens the file, creating it when it is missing, with its length as `size`. Null, with errno
  // set, when that fails.
  static std::shared_ptr<CacheFD> open(const std::string& path);
  explicit CacheFD(Descriptor file);

  int descriptor() const { return file_.get(); }
  uint64_t size() const { return size_; }
  void set_size(uint64_t size) { size_ = size; }
  // The modification time that an upload sends.
  int64_t mtime() const { return mtime_; }
  void set_mtime(int64_t mtime) { mtime_ = mtime; }

  // The cache file itself. Failures are -1 or false, with errno set.
  ssize_t read_data(void* buffer, size_t count, int64_t offset) const;
  ssize_t write_data(const void* bytes, size_t count, int64_t offset);
  bool truncate(uint64_t length);
  bool sync();
  uint64_t cache_file_size_local() const;
  // Of the first `size` bytes; empty when they can't be read, as once the file has streamed.
  std::string sha1() const;

  // --- The upload's side ---

  // Takes the next bytes from the upload position and advances it, waiting for the writer of a
  // streamed file. Returns their count; 0 only at the true end of the file; -1 when the upload is
  // cancelled or the bytes can't be had, and must then be aborted rather than ended.
  ssize_t read_upload(char* buffer, size_t count, const CancelFlag* cancel);

  // Waits until the file is at least `length` long or complete, and keeps the bytes from the upload
  // position on in the cache file meanwhile, so they can be read more than once. Streamed bytes
  // before that position are given up. False when the upload must be aborted.
  bool wait_for_size(uint64_t length, const CancelFlag* cancel);

  // Whether `size` can still rise.
  bool is_growing() const;
  // False when streamed bytes from `position` on are gone.
  bool can_rewind_to(uint64_t position) const;

  uint64_t upload_position() const { return upload_position_; }
  void set_upload_position(uint64_t position) { upload_position_ = position; }
  bool is_uploading() const { return uploading_; }
  void set_uploading(bool uploading) { uploading_ = uploading; }

  // --- The stream ---

  void begin_streaming(size_t buffer_limit = STREAM_BUFFER_LIMIT);
  // Drops the buffer. After a failure, the writer's calls fail from here on.
  void end_streaming(bool failed);
  // Ends a stream whose writer is done and whose bytes are all in the cache file; else false.
  bool end_stream_if_cached();
  bool stream_failed() const { return stream_failed_; }

  bool is_streaming_initiated() const;
  bool is_stream_buffer_open() const { return is_streaming_initiated(); }
  bool is_streaming_buffer_full() const;
  size_t stream_buffer_bytes_avail() const;
  // Appends without waiting, and raises `size`. Takes nothing when the stream has ended.
  size_t streambuffer_putn(const char* bytes, size_t count);
  size_t streambuffer_getn(char* buffer, size_t count);
  bool donewriting() const { return donewriting_; }
  void set_donewriting(bool done);

  // The writer's waits. Each ends with the stream too.
  void wait_for_room();
  void wait_until_drained();
  void wait_for_stream_end(Milliseconds limit);

 private:
  bool must_abort(const CancelFlag* cancel) const { return stream_failed_ || (cancel && *cancel); }
  // These four need `mutex_`.
  size_t waiting() const { return stream_ ? stream_->in_avail() : 0; }
  uint64_t stream_front() const { return size_ - waiting(); }
  size_t take_from_stream(char* buffer, size_t count);
  bool spool();

  const Descriptor file_;
  std::atomic<uint64_t> size_ = 0;
  std::atomic<int64_t> mtime_ = 0;
  std::atomic<uint64_t> upload_position_ = 0;
  std::atomic<bool> uploading_ = false;
  std::atomic<bool> donewriting_ = false;
  std::atomic<bool> stream_failed_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<DataStream> stream_;
  size_t buffer_limit_ = 0;
  // The bytes from `stream_start_` up to `gone_end_` were sent and not kept.
  uint64_t stream_start_ = 0;
  uint64_t gone_end_ = 0;
};
