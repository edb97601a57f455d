// A read of one remote file that runs ahead of its readers on a thread of its own, so that the
// server always has requests to answer while the bytes that came are taken to the cache, and the
// decryption of the next bytes goes on meanwhile.
//
// The thread uses the session chunk by chunk, under the session's lock, and lets the operations
// that wait for the lock go first: a long read holds up listings and the queue for one chunk at a
// time, and they hold it up for no longer than their own turns. `file_` is guarded by the
// session's lock, the end of the reading by `ending_`; `blocks` has a lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "backends/servers/sftp_session.h"
#include "core/connection_result.h"
#include "http/download_handle.h"

// The lock of a session, and how many operations are waiting for it.
class SessionLock {
 public:
  // For every operation but a download's next chunk.
  std::unique_lock<std::mutex> take();
  // Once the operations that were waiting for it have had their turn.
  std::unique_lock<std::mutex> take_after_others();

 private:
  std::mutex mutex_;
  std::atomic<int> waiting_ = 0;
  std::atomic<uint64_t> turns_ = 0;  // how often `take` had the lock
  std::atomic<int> overdue_ = 0;     // downloads whose turn it is
};

class SftpDownload {
 public:
  // `file` stands at `offset`, the start of a block; `end` is the end of one, or `NO_END`.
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

  SessionLock& lock_;
  const std::shared_ptr<SftpSession> session_;  // which `file_` must not outlive
  std::unique_ptr<SftpFile> file_;
  std::mutex ending_;  // taken before the lock of `blocks`
  std::atomic<ConnectionResultErrorCode> failure_ = SUCCESS;
};
