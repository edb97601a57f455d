// The SFTP back-end: one SSH session, on which all operations take turns.
//
// A lost session fails the operation that finds it, and the next one (or the keep-alive) signs in
// again. Only the first connection must succeed; after that, nothing but a refused sign-in or a
// changed host key ends the process.
//
// `session_mutex` guards `session`, `journal_`, `download_threads` and every use of a session or of
// a file on it. `handles_mutex` guards the list `handles`, its stale marks and downloads; it is
// taken second, and never held while waiting for the server. The readers of one path take turns
// under its `SFTPHandle::reader_mutex`, before any other lock.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backends/servers/sftp_download.h"
#include "backends/servers/sftp_journal.h"
#include "backends/servers/sftp_session.h"
#include "core/background_thread.h"
#include "core/connection.h"

class SSHConnection : public Connection {
 public:
  ~SSHConnection() override;

  void check_options(const Options& given) const override {
    require_options(given, {"host", "username"});
  }

  void finish_setup() override;
  void ensure_authorization() override;

  ConnectionResult listdir(const std::string& path, const std::string& id,
                           std::vector<RepoObject>& entries) override;
  std::optional<ConnectionResult> look_up_entry(const std::string& path) override;
  ConnectionResult download(const std::string& path, const std::string& key, char* buffer,
                            int64_t offset, int64_t length, int64_t file_size,
                            int32_t* got) override;
  std::string downloaded_version(const std::string& path) override;
  void close(const std::string& path) override;
  ConnectionResult mkdir(const std::string& name, const std::string& parent,
                         int64_t mtime) override;
  ConnectionResult upload(const std::string& path, const std::string& id,
                          const std::string& parent_id, std::shared_ptr<CacheFD> file,
                          CancelFlag* cancel) override;
  ConnectionResult rename(const std::string& from, const std::string& id,
                          const std::string& from_parent, const std::string& to,
                          const std::string& to_parent, bool isdir) override;
  ConnectionResult unlink(const std::string& path, const std::string& id, bool isdir) override;

  Usage usage() override;
  std::string root_object_id() override { return ""; }
  uint64_t cache_max_filesize() override { return 500'000'000; }
  uint64_t cache_max_size() override { return 900'000'000; }
  int64_t far_read_block() const override { return SFTP_FAR_READ_BLOCK; }

 private:
  // What one read request carries, near enough. The bytes cost far more than the requests: the
  // server reads and encrypts them, and libssh2 decrypts them 16 at a call, so that a page read far
  // into a file would wait four times as long for a block of the usual size.
  static constexpr int64_t SFTP_FAR_READ_BLOCK = 16 << 10;

  // A file that is kept open for reading, with what has been read ahead.
  struct SFTPHandle {
    const std::string path;
    std::mutex reader_mutex;
    std::shared_ptr<SftpDownload> download;
    ReadOrder order{SFTP_FAR_READ_BLOCK};  // guarded by `reader_mutex`
    bool stale = false;
  };
  using Operation = std::function<ConnectionResult(SftpSession&)>;

  // Runs `operation` on a working session. NETWORK_ERROR when there is none, or when it was lost.
  ConnectionResult with_session(const Operation& operation);
  void keep_alive();
  std::string remote_path(const std::string& path) const;

  // The path's kept handle, or a new one. A handle stays until its path is closed, which the store
  // does when its file is no longer open on the volume.
  std::shared_ptr<SFTPHandle> handle_for(const std::string& path);
  void share_read_ahead();
  // Needs the handle's `reader_mutex`. CANCELLED when the handle was closed meanwhile.
  ConnectionResult read(SFTPHandle& handle, char* buffer, int64_t offset, int64_t length,
                        int32_t* got);
  // Replaces the handle's download by one from `offset` to `end`, and gives it in `opened`. One to
  // the end of the file runs on a thread of its own; the caller runs the others.
  ConnectionResult open(SFTPHandle& handle, int64_t offset, int64_t end,
                        std::shared_ptr<SftpDownload>& opened);
  static void run(SftpDownload& download);

  // These need `session_mutex`.
  ConnectionResult run_on_session(const Operation& operation);
  void reconnect();
  // Null when the server can't be reached.
  std::shared_ptr<SftpSession> connect();
  void close_stale_handles();
  // False while an upload runs at or below `path`: its backup must stay where the journal has it.
  bool prepare_change(const std::string& path);

  std::string remote_root;

  SessionLock session_mutex;
  // Null until the first sign-in. An upload keeps its own until it finds that it was lost.
  std::shared_ptr<SftpSession> session;
  SftpJournal journal_;

  std::mutex handles_mutex;
  std::list<std::shared_ptr<SFTPHandle>> handles;  // the latest first

  struct DownloadThread {
    std::weak_ptr<SftpDownload> download;  // expired once the thread has no more to do
    std::jthread thread;
  };
  std::list<DownloadThread> download_threads;

  std::optional<BackgroundThread> keep_alive_thread;
  // Closes the files of closed paths, which `close` may not wait for, so that what the server has
  // sent for them does not stay in memory until the next operation.
  BackgroundThread closer{"SFTP closer", BackgroundThread::UNTIL_WOKEN, [this] {
                            const std::unique_lock lock = session_mutex.take();
                            close_stale_handles();
                            return BackgroundThread::UNTIL_WOKEN;
                          }};
};
