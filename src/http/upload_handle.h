// One streamed request body: a prefix, bytes of a cache file, a suffix. Back-ends get one through
// `HTTPConnectionRequest::attach_file` and its like. Only the thread that performs the request
// uses it, so it has no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/connection.h"

// The arguments of `Connection::upload` that every body needs.
struct UploadSource {
  std::string path;  // named in progress messages
  std::shared_ptr<CacheFD> file;
  CancelFlag* cancel = nullptr;

  bool is_cancelled() const { return cancel && *cancel; }
};

class HTTPUploadHandle {
 public:
  // The body's file bytes begin at `start`.
  explicit HTTPUploadHandle(UploadSource source, uint64_t start = 0);

  // Goes to the body's first byte. False when streamed bytes of it are gone.
  bool rewind();
  // The next bytes: their count, 0 at the end, or -1 when the transfer must be aborted. To end the
  // body instead would store a cut file as complete.
  ssize_t read(char* buffer, size_t count);
  // Tells the shell extension, at most once a second.
  void report_progress(int64_t received, int64_t to_receive);

  bool is_cancelled() const { return cancel_flag && *cancel_flag; }

  const std::string path;
  const std::shared_ptr<CacheFD> cache_fd;
  CancelFlag* const cancel_flag;
  std::string body_prefix;
  std::string body_suffix;
  uint64_t byte_limit = 0;  // the most file bytes to send; 0 for all
  uint64_t bytes_sent = 0;  // file bytes only

 private:
  ssize_t read_file_part(char* buffer, size_t count);

  const uint64_t start_;
  size_t prefix_sent_ = 0;
  size_t suffix_sent_ = 0;
  bool file_part_done = false;
  int64_t last_progress_second = 0;
};
