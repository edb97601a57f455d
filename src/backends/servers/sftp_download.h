// A read of one remote file that runs ahead of its readers on a thread of its own, so that the
// server always has requests to answer while the bytes that came are taken to the cache, and the
// decryption of the next bytes goes on meanwhile.
//
// The thread uses the session chunk by chunk, under the session's lock, and lets the operations
// that wait for the lock go first: a long read holds up listings and the queue for one chunk at a
// time, and they hold it up for no longer than their own turns. `file_` is guarded by the
// session's lock, the end of the reading by `ending_`; `blocks` has a lock of its own.
//
// The downloads of a session read in stints, one at a time, in the order they ask: within its
// stint a download has all that the session may have asked for and not yet received, and before
// it hands on it reads what it has asked for without asking more. So the answers to one file's
// requests never arrive among another's, to be decrypted and kept until that other's turn, when
// they have left the processor's caches; and what waits in libssh2's memory is bounded for the
// session as for one download alone, however many files are read at once. A far read's few pages
// need no stint, and go between the reads of one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "backends/servers/sftp_session.h"
#include "core/connection_result.h"
#include "http/download_handle.h"

// The lock of a session, how many operations are waiting for it, and the downloads that share it.
class SessionLock {
 public:
  // For every operation but a download's next chunk.
  std::unique_lock<std::mutex> take();
  // Once the operations that were waiting for it, and the downloads that asked before, have had
  // their turn.
  std::unique_lock<std::mutex> take_after_others();

  // A download's stint, which begins once the stints of those that asked before have ended, and
  // ends with it. None, once its download is cancelled meanwhile: `wake` tells of that.
  class Stint {
   public:
    Stint(SessionLock& lock, const HTTPDownloadHandle& download);
    Stint(const Stint&) = delete;
    ~Stint() { end(); }
    explicit operator bool() const { return lock_ != nullptr; }
    void end();

   private:
    SessionLock* lock_;
    const HTTPDownloadHandle& download_;
  };
  bool others_wait_for_stints();
  void wake();

 private:
  std::mutex mutex_;
  std::atomic<int> waiting_ = 0;
  std::atomic<uint64_t> turns_ = 0;  // how often `take` had the lock
  std::atomic<int> overdue_ = 0;     // downloads whose turn it is

  // Downloads in the order they asked, each woken alone when it is the next to wait for the lock,
  // so that a turn wakes no crowd. `line_mutex_` guards the two.
  std::mutex line_mutex_;
  std::deque<std::condition_variable*> line_;
  bool next_waits_ = false;  // a download has left the line, and waits for the lock

  // The downloads that have their stint, first, or wait for it, guarded by `stints_mutex_`.
  std::mutex stints_mutex_;
  std::condition_variable stints_changed_;
  std::deque<const HTTPDownloadHandle*> stints_;
};

class SftpDownload {
 public:
  // `file` stands at `offset`; the reading stops at `end`, which may be `NO_END`.
  SftpDownload(SessionLock& lock, std::shared_ptr<SftpSession> session,
               std::unique_ptr<SftpFile> file, int64_t offset, int64_t end);

  // On the download's own thread: reads until the end, a failure, or `cancel`.
  void run();
  // Ends the reading and wakes every reader with a failure. The file stays open until `stop`.
  void cancel() { end(CANCELLED); }
  // Needs the session's lock. Cancels, and closes the file.
  void stop();
  // Needs the session's lock. Cancels, and gives the file to read on from elsewhere in it; null
  // when the reading failed, or when the file belongs to another session than `session`.
  std::unique_ptr<SftpFile> hand_over(const std::shared_ptr<SftpSession>& session);

  // What a reader reports when it took no block: SUCCESS while none failed, CANCELLED once the
  // download was stopped, NETWORK_ERROR when the session was lost.
  ConnectionResultErrorCode failure() const { return failure_; }

  HTTPDownloadHandle blocks;

 private:
  void end(ConnectionResultErrorCode failure);
  // What one read of the file gave: `count` bytes, none since none were wanted, or the end.
  struct Chunk {
    size_t count = 0;
    std::optional<ConnectionResultErrorCode> end;
  };
  // Under the session's lock, reads at most as much as `size` gives for the file.
  Chunk read_chunk(char* buffer, const std::function<size_t(const SftpFile&)>& size);
  std::optional<ConnectionResultErrorCode> read_stint(std::span<char> buffer, std::string& held);
  size_t next_chunk_size() const;

  SessionLock& lock_;
  const std::shared_ptr<SftpSession> session_;  // which `file_` must not outlive
  std::unique_ptr<SftpFile> file_;
  // Where the reading has come, and the size of the next chunk, for the download's own thread.
  int64_t position_;
  size_t chunk_;
  std::mutex ending_;  // taken before the lock of `blocks`
  std::atomic<ConnectionResultErrorCode> failure_ = SUCCESS;
};
