// Reads, served from the blocks of one streaming download per path.
#include <algorithm>

#include "core/background_thread.h"
#include "core/clock.h"
#include "core/log.h"
#include "http/curl_transfer.h"
#include "http/download_handle.h"
#include "http/http_connection.h"

namespace {

constexpr int ATTEMPTS_PER_BLOCK = 5;
// Somebody waits for the read, which gives up rather than wait longer for one attempt.
constexpr Milliseconds LONGEST_ASKED_PAUSE = 10s;
// A reader tends to ask again at once, so it is held up after a status above this.
constexpr int HIGHEST_STATUS_WITHOUT_PAUSE = 350;
constexpr int HIGHEST_UNLOGGED_STATUS = 390;

}  // namespace

// A path's entry in the registry. A read that is under way keeps it when the path is closed, so
// that it can finish, and no transfer that it starts serves the next file of that name.
struct HTTPConnection::Download {
  ~Download() { drop(); }

  void drop() {
    if (handle) std::exchange(handle, nullptr)->cancel();
  }

  std::mutex reader_mutex;
  std::shared_ptr<HTTPDownloadHandle> handle;
  ReadOrder order;      // guarded by `reader_mutex`
  int token = 0;        // see `renewable_token`
  std::string version;  // of the transfer that gave the latest block; under `downloads_mutex`
};

HTTPConnection::~HTTPConnection() {
  // In this order: dropping a download is what ends its thread.
  downloads.clear();
  transfer_threads_.clear();
}

void HTTPConnection::close(const std::string& path) {
  std::unique_lock lock(downloads_mutex);
  const auto closed = downloads.extract(path);
  lock.unlock();  // before its blocks are freed
}

std::string HTTPConnection::downloaded_version(const std::string& path) {
  std::lock_guard lock(downloads_mutex);
  const auto found = downloads.find(path);
  return found == downloads.end() ? "" : found->second->version;
}

ConnectionResult HTTPConnection::download(const std::string& path, const std::string& key,
                                          char* buffer, int64_t offset, int64_t length,
                                          int64_t file_size, int32_t* got) {
  return read_blocks(path, key, buffer, offset, length, file_size, got, true);
}

ConnectionResult HTTPConnection::download_without_pause(const std::string& path,
                                                        const std::string& key, char* buffer,
                                                        int64_t offset, int64_t length,
                                                        int64_t file_size, int32_t* got) {
  return read_blocks(path, key, buffer, offset, length, file_size, got, false);
}

ConnectionResult HTTPConnection::read_blocks(const std::string& path, const std::string& key,
                                             char* buffer, int64_t offset, int64_t length,
                                             int64_t file_size, int32_t* got,
                                             bool pause_after_refusal) {
  *got = 0;
  if (length <= 0) return SUCCESS;
  std::shared_ptr<Download> download;
  {
    std::lock_guard lock(downloads_mutex);
    std::shared_ptr<Download>& registered = downloads[path];
    if (!registered) registered = std::make_shared<Download>();
    download = registered;
  }

  const int64_t end = std::min(offset + length, file_size);
  int64_t position = offset;
  while (position < end) {
    SharedBlock block;
    std::unique_lock turn(download->reader_mutex);
    const ConnectionResult result =
        fetch_block(*download, path, key, position, end, pause_after_refusal, block);
    if (!result.success()) return result;
    {
      std::lock_guard lock(downloads_mutex);
      download->version = download->handle->version();
    }
    const int64_t in_block = position - block->start;
    if (in_block >= std::ssize(block->data)) {
      download->drop();  // the file is shorter than it was said to be
      break;
    }
    const int64_t copied = std::min(std::ssize(block->data) - in_block, end - position);
    download->order.note(position + copied);
    turn.unlock();
    position += block->data.copy(buffer + (position - offset), copied, in_block);
  }
  *got = static_cast<int32_t>(position - offset);
  return *got == length ? SUCCESS : GENERIC_ERROR;
}

ConnectionResult HTTPConnection::fetch_block(Download& download, const std::string& path,
                                             const std::string& key, int64_t offset,
                                             int64_t read_end, bool pause_after_refusal,
                                             SharedBlock& block) {
  bool renewed = false;
  for (int rate_limits = 0;;) {
    const bool fresh = !download.handle || !download.handle->leads_to(offset);
    ConnectionResult result = SUCCESS;
    if (fresh) {
      result = open(download, path, key, download.order.transfer_start(offset),
                    download.order.transfer_end(offset, read_end));
    }

    int status = 0;
    if (result.success()) {
      block = download.handle->take(offset);
      if (block) {
        if (rate_limits > 0) reset_sleep();
        return SUCCESS;
      }
      status = download.handle->status();
      // A server that is slow to answer may have done so by the next read.
      if (status == 0) return NETWORK_ERROR;
      const bool failed = download.handle->has_failed();
      download.drop();
      if (!failed) return NETWORK_ERROR;
      // Servers hang up on a reader that pauses for long.
      if (!fresh) continue;
      if (status == 401 && !std::exchange(renewed, true) && give_up_token(download.token)) continue;
      result = ConnectionResultError(status);
    }

    if (result.error_code() != RATE_LIMITED) {
      const bool refused = status > HIGHEST_STATUS_WITHOUT_PAUSE && status != 404;
      if (refused && pause_after_refusal) sleep_for((rate_limits + 1) * 1s);
      return result;
    }
    back_off(++rate_limits);
    const Milliseconds asked = std::min<Milliseconds>(result.retry_after(), LONGEST_ASKED_PAUSE);
    if (asked.count() > sleep_ms) sleep_ms = static_cast<int>(asked.count());
    if (rate_limits == ATTEMPTS_PER_BLOCK) {
      bump_sleep_baseline();
      return result;
    }
  }
}

// Replaces the path's transfer by one from `offset` to `end`: one to the end of the file without
// waiting for its status, a bounded one once it has ended.
ConnectionResult HTTPConnection::open(Download& download, const std::string& path,
                                      const std::string& key, int64_t offset, int64_t end) {
  // Kept until the next one is there: freed memory goes back to the system once no download is
  // left, which a reader who jumps about would make it do at each read.
  const std::shared_ptr<HTTPDownloadHandle> previous = download.handle;
  download.drop();
  sleep_for_rate();
  ConnectionResult result = authorize();
  if (!result.success()) return result;

  const bool started = run_guarded("Starting a download", [&] {
    HTTPConnectionRequest request;
    result = download_request(path, key, request);
    if (!result.success()) return;
    if (end != HTTPDownloadHandle::NO_END) {
      request.headers["Range"] = concat("bytes=", offset, "-", end - 1);
    } else if (offset != 0) {
      request.headers["Range"] = concat("bytes=", offset, "-");
    }
    complete_headers(request);
    download.token = renewable_token(request);
    const auto handle =
        std::make_shared<HTTPDownloadHandle>(offset, HTTPDownloadHandle::LONGEST_SILENCE, end);
    if (end == HTTPDownloadHandle::NO_END) {
      start_transfer(std::move(request), handle);
      download.handle = handle;
    } else {
      // A far read's few blocks come as soon on the reader's own thread.
      download.handle = handle;
      run_download(request, *handle, true);
    }
  });
  return started ? result : GENERIC_ERROR;
}

void HTTPConnection::start_transfer(HTTPConnectionRequest request,
                                    std::shared_ptr<HTTPDownloadHandle> handle) {
  std::list<TransferThread> ended;                           // joined once the lock is released
  std::vector<std::shared_ptr<HTTPDownloadHandle>> running;  // let go of after it, too
  std::lock_guard lock(downloads_mutex);
  for (auto next = transfer_threads_.begin(); next != transfer_threads_.end();) {
    const auto entry = next++;
    if (entry->download.expired()) ended.splice(ended.end(), transfer_threads_, entry);
  }
  transfer_threads_.emplace_back(handle, std::jthread([this, request = std::move(request), handle] {
                                   run_download(request, *handle);
                                 }));
  // Shares what may be read ahead among the transfers of the connection.
  for (const TransferThread& entry : transfer_threads_) {
    if (auto other = entry.download.lock(); other && !other->is_cancelled()) {
      running.push_back(std::move(other));
    }
  }
  const size_t share = HTTPDownloadHandle::read_ahead_share(running.size());
  for (const std::shared_ptr<HTTPDownloadHandle>& other : running) {
    other->set_read_ahead_limit(share);
  }
}

// On the transfer's own thread, which may outlast the back-end's part of this object, or on its
// reader's: it calls nothing virtual.
void HTTPConnection::run_download(const HTTPConnectionRequest& request, HTTPDownloadHandle& handle,
                                  bool awaited) {
  int status = STATUS_TRANSFER_FAILED;
  run_guarded("Downloading", [&] {
    CurlTransfer transfer = make_transfer(request, stall_limit);
    const HTTPConnectionResponse response = transfer.run(handle, awaited);
    if (handle.is_cancelled()) return;
    report_failure(transfer, response);
    // An FTP server does not say why it refuses; its back-end finds out whether the file is there.
    status = response.ftp_refused ? 404 : response.status;
    if (status > HIGHEST_UNLOGGED_STATUS) {
      log_http("request at:", loggable_url(request.url, request.secret_url), " (", status, ")");
    }
  });
  handle.finish(status, status <= HIGHEST_OK_STATUS);
}
