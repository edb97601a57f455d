// One SSH session with its SFTP subsystem, and the files that are open on it.
//
// libssh2 runs without blocking and the waiting is done here, so that the time limit is on the
// server's silence and not on the length of a transfer. After any failure but the server's own
// refusal the session is lost for good, and every further call fails at once.
//
// libssh2 asks the socket for 16 KiB at a time and writes each request on its own. It is given
// bytes from a larger buffer here instead, and what it writes waits in the kernel until the call
// that wrote it returns: a long read then makes far fewer system calls, and its many small
// requests go out together. A call that wrote nothing, as most reads of a listing's names are,
// costs no system call for that.
//
// Nothing here has a lock: one thread at a time may use a session and its files.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.h"

// The fields that `flags` does not name are 0.
using SftpAttributes = LIBSSH2_SFTP_ATTRIBUTES;

// Opens a file to write over it, through a link too, and makes it when it is missing.
inline constexpr unsigned long SFTP_OVERWRITE =
    LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;

inline bool is_folder(const std::optional<SftpAttributes>& entry) {
  return entry && LIBSSH2_SFTP_S_ISDIR(entry->permissions);
}

inline bool is_link(const std::optional<SftpAttributes>& entry) {
  return entry && LIBSSH2_SFTP_S_ISLNK(entry->permissions);
}

class SftpFile;

class SftpSession {
 public:
  explicit SftpSession(Descriptor socket);
  SftpSession(const SftpSession&) = delete;
  ~SftpSession();

  bool is_lost() const { return lost_; }

  // --- On the way to a working session, in this order ---

  // A server with several host keys is asked for one of these types.
  bool handshake(const std::set<std::string>& preferred_key_types);
  std::string host_key() const;
  // The key's SHA-1 digest.
  std::string fingerprint() const;
  // Separated by commas. Nothing when the server needs no sign-in, or when the session is lost.
  std::optional<std::string> offered_methods(const std::string& user);
  // False when the server refuses SFTP, and also when the line is lost meanwhile: then the session
  // is lost too.
  bool start_sftp();

  // For the sign-in, which passes each of its calls through `complete`.
  LIBSSH2_SESSION* ssh() const { return ssh_; }

  // Repeats a call of libssh2 until it has a result.
  template <typename Call>
  auto complete(Call call) -> decltype(call()) {
    while (!lost_) {
      const auto result = call();
      push_writes();
      if (result != LIBSSH2_ERROR_EAGAIN) return result;
      wait_for_server();
    }
    return LIBSSH2_ERROR_SOCKET_DISCONNECT;
  }

  // --- Requests ---

  // Null on failure. A file must not outlive its session.
  std::unique_ptr<SftpFile> open(const std::string& path, unsigned long flags, long mode = 0);
  std::unique_ptr<SftpFile> open_folder(const std::string& path);
  std::optional<SftpAttributes> stat(const std::string& path);
  // Of a link, the link's own.
  std::optional<SftpAttributes> lstat(const std::string& path);
  bool mkdir(const std::string& path, long mode);
  // Most servers refuse when `to` is taken.
  bool rename(const std::string& from, const std::string& to);
  bool unlink(const std::string& path);
  bool rmdir(const std::string& path);
  void keep_alive();

  // The LIBSSH2_FX_ code of the latest refusal.
  unsigned long last_status() const { return last_status_; }

 private:
  friend class SftpFile;

  // These two complete a call, and note a refusal or the loss of the session.
  template <typename Call>
  ssize_t request(Call call);
  template <typename Call>
  auto request_object(Call call) -> decltype(call());

  std::unique_ptr<SftpFile> open_handle(const std::string& path, unsigned long flags, long mode,
                                        int type);
  std::optional<SftpAttributes> query(const std::string& path, int type);
  void prefer_key_types(const std::set<std::string>& types);
  void push_writes();
  void wait_for_server();
  void lose();
  static LIBSSH2_RECV_FUNC(receive);
  static LIBSSH2_SEND_FUNC(send);

  const Descriptor socket_;
  // What came from the socket and libssh2 has not taken yet: [received_start_, received_end_).
  const std::unique_ptr<char[]> received_;
  size_t received_start_ = 0;
  size_t received_end_ = 0;
  LIBSSH2_SESSION* const ssh_;
  LIBSSH2_SFTP* sftp_ = nullptr;
  bool lost_ = false;
  bool unpushed_ = false;  // bytes wait in the kernel for `push_writes`
  unsigned long last_status_ = LIBSSH2_FX_OK;
};

// An open remote file or folder.
class SftpFile {
 public:
  struct Entry {
    std::string name;
    SftpAttributes attributes;
  };

  SftpFile(SftpSession& session, LIBSSH2_SFTP_HANDLE* handle)
      : session_(session), handle_(handle) {}
  SftpFile(const SftpFile&) = delete;
  ~SftpFile() { close(); }

  // Keeps what was read ahead when the file stands at `offset` already.
  void seek(uint64_t offset);
  // The count of bytes; 0 at the end; negative on failure. Reads a few times `buffer` ahead.
  ssize_t read(std::span<char> buffer);
  // What has been asked of the server for this file and not yet read.
  int64_t unread() const { return unanswered_ + left_in_answer_; }
  // The most, up to `most`, that a read may take without asking the server for more: 0 once so
  // little is left unread that any read would ask for more, or nothing is.
  size_t quiet_read_size(size_t most) const;
  // True once the server has confirmed every byte.
  bool write(std::string_view bytes);
  bool set_attributes(SftpAttributes attributes);
  std::optional<SftpAttributes> attributes();
  // All of a folder's, or nothing.
  std::optional<std::vector<Entry>> read_entries();
  // A server may report a failed write only here.
  bool close();

 private:
  size_t sendable_bytes() const;
  void note_requests(size_t read_size);
  void note_read(size_t count);
  void forget_requests();

  SftpSession& session_;
  LIBSSH2_SFTP_HANDLE* handle_;
  // The requests that libssh2 has sent for this file and that were not read from yet, as libssh2
  // makes them, by their sizes; and what is left of the answer that a read stopped in. libssh2
  // tells neither, so they are worked out from the reads.
  std::deque<uint32_t> requests_;
  int64_t unanswered_ = 0;  // the sum of `requests_`
  size_t left_in_answer_ = 0;
};
