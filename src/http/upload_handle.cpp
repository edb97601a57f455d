#include "http/upload_handle.h"

#include <algorithm>

#include "core/clock.h"
#include "core/host_link.h"
#include "core/log.h"
#include "http/json.h"
#include "store/cache_fd.h"

namespace {

size_t take_text(const std::string& text, size_t& taken, char* buffer, size_t count) {
  const size_t copied = text.copy(buffer, count, taken);
  taken += copied;
  return copied;
}

}  // namespace

HTTPUploadHandle::HTTPUploadHandle(UploadSource source, uint64_t start)
    : path(std::move(source.path)),
      cache_fd(std::move(source.file)),
      cancel_flag(source.cancel),
      start_(start) {}

bool HTTPUploadHandle::rewind() {
  if (!cache_fd->can_rewind_to(start_)) return false;
  cache_fd->set_upload_position(start_);
  prefix_sent_ = suffix_sent_ = bytes_sent = 0;
  file_part_done = false;
  return true;
}

ssize_t HTTPUploadHandle::read(char* buffer, size_t count) {
  if (is_cancelled()) return -1;
  if (const size_t copied = take_text(body_prefix, prefix_sent_, buffer, count)) {
    log_http("returned ", copied);
    return copied;
  }
  if (!file_part_done) {
    if (const ssize_t taken = read_file_part(buffer, count)) return taken;
    file_part_done = true;
  }
  return take_text(body_suffix, suffix_sent_, buffer, count);
}

ssize_t HTTPUploadHandle::read_file_part(char* buffer, size_t count) {
  if (byte_limit != 0) count = std::min<uint64_t>(count, byte_limit - bytes_sent);
  if (count == 0) return 0;
  const ssize_t taken = cache_fd->read_upload(buffer, count, cancel_flag);
  if (taken > 0) bytes_sent += taken;
  return taken;
}

void HTTPUploadHandle::report_progress(int64_t received, int64_t to_receive) {
  const int64_t now = now_seconds();
  if (std::exchange(last_progress_second, now) == now || !host_link) return;
  const Json progress = {{"up", cache_fd->upload_position()},
                         {"upTotal", cache_fd->size()},
                         {"down", received},
                         {"downTotal", to_receive},
                         {"path", path}};
  if (dump_json(progress)) host_link->send_extension_message("progressFileUpload", progress);
}
