// One upload over SFTP. It makes or replaces a file so that a failure at any point can be undone,
// and keeps a replaced file's permission bits and owner, and a link that leads to it.
//
// It is made, run and destroyed under the session's lock, which it gives up between blocks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "backends/servers/sftp_journal.h"
#include "backends/servers/sftp_session.h"
#include "core/connection.h"

class SftpUpload {
 public:
  SftpUpload(SftpSession& session, std::unique_lock<std::mutex>& lock, SftpJournal& journal,
             std::string target, const CancelFlag* cancel);

  ConnectionResult run(CacheFD& file);

 private:
  // Is called without the lock. Gives a count of bytes, 0 at the end or a negative number.
  using Source = std::function<ssize_t(std::span<char>)>;

  bool is_cancelled() const { return cancel_ && *cancel_; }
  bool store(CacheFD& file);
  bool send(const Source& source, SftpFile& destination);

  // Each gives the file to write to, or null.
  std::unique_ptr<SftpFile> open_target();
  std::unique_ptr<SftpFile> open_replacement(const SftpAttributes& existing);
  std::unique_ptr<SftpFile> open_in_place(const SftpAttributes& previous);
  bool copy_to_backup(const SftpAttributes& previous);

  SftpSession& session_;
  std::unique_lock<std::mutex>& lock_;
  SftpJournal& journal_;
  const std::string target_;
  const CancelFlag* const cancel_;
  std::optional<SftpJournal::Entry> entry_;  // from the first change on the server
};
