// A read of one remote file that runs ahead of its readers on a thread of its own, so that the
// server always has requests to answer while the bytes that came are taken to the cache, and the
// decryption of the next bytes goes on meanwhile.
//
// The thread uses the session chunk by chunk, under the session's lock, and lets the operations
// that wait for the lock go first: a long read holds up listings and the queue for one chunk at a
// time, and they hold it up for no longer than their own turns. `file_` is guarded by the
// session's lock, the end of the reading by `ending_`; `blocks` has a lock of its own.
//
// The downloads of a session take their turns in the order they ask, and share what the session
// may have asked the server for and not yet received. The server answers in the order that it was
// asked, so each download finds its bytes among the first that wait in libssh2, which looks for
// them one by one; and what waits there, in memory, is bounded for the session, however many
// files are read at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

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

  // Counts a download as reading for as long as it lives.
  class Reader {
   public:
    explicit Reader(SessionLock& lock) : lock_(lock) { ++lock_.readers_; }
    Reader(const Reader&) = delete;
    ~Reader() { --lock_.readers_; }

   private:
    SessionLock& lock_;
  };
  int readers() const { return readers_; }

 private:
  std::mutex mutex_;
  std::atomic<int> waiting_ = 0;
  std::atomic<uint64_t> turns_ = 0;  // how often `take` had the lock
  std::atomic<int> overdue_ = 0;     // downloads whose turn it is
  std::atomic<int> readers_ = 0;

  // Downloads in the order they asked, each woken alone when it is the next to wait for the lock,
  // so that a turn wakes no crowd. `line_mutex_` guards the two.
  std::mutex line_mutex_;
  std::deque<std::condition_variable*> line_;
  bool next_waits_ = false;  // a download has left the line, and waits for the lock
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

  SessionLock& lock_;
  const std::shared_ptr<SftpSession> session_;  // which `file_` must not outlive
  std::unique_ptr<SftpFile> file_;
  std::mutex ending_;  // taken before the lock of `blocks`
  std::atomic<ConnectionResultErrorCode> failure_ = SUCCESS;
};
