#include "backends/servers/sftp_session.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/clock.h"
#include "platform/tcp_client.h"

namespace {

constexpr Milliseconds LONGEST_SILENCE = 30s;
constexpr unsigned KEEP_ALIVE_INTERVAL_SECONDS = 10;
constexpr size_t FINGERPRINT_SIZE = 20;
constexpr size_t RECEIVE_BUFFER_SIZE = 256 << 10;
constexpr size_t LONGEST_NAME = 4096;
// libssh2 cuts a write into requests of this size. Their headers take a little more.
constexpr size_t WRITE_REQUEST_SIZE = 30'000;
constexpr size_t WRITE_HEADER_SIZE = 300;
// A read asks, unless it is served from an answer that an earlier one stopped in, for what lies
// up to this many times its size past the file's position, at most MOST_ASKED_AHEAD, in requests
// of at most READ_REQUEST_SIZE and at least the read's size.
constexpr size_t ASKED_AHEAD_FACTOR = 4;
constexpr size_t MOST_ASKED_AHEAD = ASKED_AHEAD_FACTOR * LIBSSH2_CHANNEL_WINDOW_DEFAULT;
constexpr size_t READ_REQUEST_SIZE = 30'000;

}  // namespace

template <typename Call>
ssize_t SftpSession::request(Call call) {
  const ssize_t result = complete(call);
  if (result == LIBSSH2_ERROR_SFTP_PROTOCOL) {
    last_status_ = libssh2_sftp_last_error(sftp_);
  } else if (result < 0) {
    lose();
  }
  return result;
}

template <typename Call>
auto SftpSession::request_object(Call call) -> decltype(call()) {
  decltype(call()) object = nullptr;
  request([&] {
    // libssh2 does not always say why it gave nothing, and an older reason must not count.
    libssh2_session_set_last_error(ssh_, LIBSSH2_ERROR_PROTO, "");
    object = call();
    return object ? 0 : libssh2_session_last_errno(ssh_);
  });
  return object;
}

SftpSession::SftpSession(Descriptor socket)
    : socket_(std::move(socket)),
      received_(std::make_unique_for_overwrite<char[]>(RECEIVE_BUFFER_SIZE)),
      ssh_(libssh2_session_init()),
      lost_(!ssh_) {
  if (!ssh_) return;
  libssh2_session_set_blocking(ssh_, 0);
  *libssh2_session_abstract(ssh_) = this;
  libssh2_session_callback_set(ssh_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(receive));
  libssh2_session_callback_set(ssh_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(send));
  platform::hold_writes(socket_);
}

SftpSession::~SftpSession() {
  if (!ssh_) return;
  if (!lost_) libssh2_session_disconnect(ssh_, "Normal Shutdown, Thank you for playing");
  push_writes();
  // Freeing a session waits for the server, unless the connection is gone.
  lose();
  if (sftp_) libssh2_sftp_shutdown(sftp_);
  libssh2_session_free(ssh_);
}

// libssh2 wants what a recv() would give, with a failure as its negated error number.
// The agent is asked over a socket of its own, which the buffer does not stand in front of.
ssize_t SftpSession::receive(libssh2_socket_t socket, void* buffer, size_t length, int,
                             void** abstract) {
  SftpSession& session = *static_cast<SftpSession*>(*abstract);
  if (socket != session.socket_.get()) {
    return platform::receive(socket, {static_cast<char*>(buffer), length});
  }
  if (session.received_start_ == session.received_end_) {
    const ssize_t count =
        platform::receive(session.socket_, {session.received_.get(), RECEIVE_BUFFER_SIZE});
    if (count <= 0) return count;
    session.received_start_ = 0;
    session.received_end_ = count;
  }
  const size_t count = std::min(length, session.received_end_ - session.received_start_);
  std::memcpy(buffer, session.received_.get() + session.received_start_, count);
  session.received_start_ += count;
  return static_cast<ssize_t>(count);
}

// libssh2 wants what a send() would give, in the same way.
ssize_t SftpSession::send(libssh2_socket_t socket, const void* bytes, size_t length, int flags,
                          void** abstract) {
  SftpSession& session = *static_cast<SftpSession*>(*abstract);
  const ssize_t count = platform::send(socket, {static_cast<const char*>(bytes), length}, flags);
  if (count > 0 && socket == session.socket_.get()) session.unpushed_ = true;
  return count;
}

void SftpSession::push_writes() {
  if (std::exchange(unpushed_, false)) platform::push_writes(socket_);
}

void SftpSession::lose() {
  lost_ = true;
  last_status_ = LIBSSH2_FX_CONNECTION_LOST;
  platform::cut_connection(socket_);
}

void SftpSession::wait_for_server() {
  // The SFTP subsystem can end while the SSH session lives on.
  if (sftp_ && libssh2_channel_eof(libssh2_sftp_get_channel(sftp_)) == 1) return lose();

  const int blocked = libssh2_session_block_directions(ssh_);
  const bool to_write = blocked & LIBSSH2_SESSION_BLOCK_OUTBOUND;
  const bool to_read = blocked & LIBSSH2_SESSION_BLOCK_INBOUND || !to_write;
  const Milliseconds deadline = steady_now() + LONGEST_SILENCE;
  for (Milliseconds left = LONGEST_SILENCE; left > 0ms; left = deadline - steady_now()) {
    const Milliseconds limit = Clock::current().longest_block(left);
    const platform::SocketState state =
        platform::wait_for_socket(socket_, to_read, to_write, limit);
    if (state == platform::SOCKET_READY) return;
    if (state == platform::SOCKET_CLOSED) break;
  }
  lose();
}

bool SftpSession::handshake(const std::set<std::string>& preferred_key_types) {
  if (lost_) return false;
  prefer_key_types(preferred_key_types);
  return request([&] { return libssh2_session_handshake(ssh_, socket_.get()); }) == 0;
}

void SftpSession::prefer_key_types(const std::set<std::string>& types) {
  const char** supported = nullptr;
  const int count = libssh2_session_supported_algs(ssh_, LIBSSH2_METHOD_HOSTKEY, &supported);
  if (count <= 0) return;
  std::string preferred;
  std::string others;
  for (const std::string algorithm : std::span(supported, count)) {
    const std::string type = algorithm.starts_with("rsa-sha2-") ? "ssh-rsa" : algorithm;
    (types.contains(type) ? preferred : others) += "," + algorithm;
  }
  libssh2_free(ssh_, supported);
  libssh2_session_method_pref(ssh_, LIBSSH2_METHOD_HOSTKEY, (preferred + others).substr(1).c_str());
}

std::string SftpSession::host_key() const {
  size_t length = 0;
  const char* key = libssh2_session_hostkey(ssh_, &length, nullptr);
  return key ? std::string(key, length) : "";
}

std::string SftpSession::fingerprint() const {
  const char* digest = libssh2_hostkey_hash(ssh_, LIBSSH2_HOSTKEY_HASH_SHA1);
  return digest ? std::string(digest, FINGERPRINT_SIZE) : "";
}

std::optional<std::string> SftpSession::offered_methods(const std::string& user) {
  const char* methods =
      request_object([&] { return libssh2_userauth_list(ssh_, user.data(), user.size()); });
  return methods ? std::optional<std::string>(methods) : std::nullopt;
}

bool SftpSession::start_sftp() {
  // Unlike `request_object`, a failure keeps the connection until its cause is known.
  const auto completed = [&](auto& object, auto call) {
    complete([&] {
      libssh2_session_set_last_error(ssh_, LIBSSH2_ERROR_PROTO, "");
      object = call();
      return object ? 0 : libssh2_session_last_errno(ssh_);
    });
    return object != nullptr;
  };
  if (completed(sftp_, [&] { return libssh2_sftp_init(ssh_); })) {
    libssh2_keepalive_config(ssh_, 1, KEEP_ALIVE_INTERVAL_SECONDS);
    return true;
  }
  // libssh2 gives the same code for a refused subsystem and for a lost line. A server that still
  // opens a channel has refused.
  LIBSSH2_CHANNEL* probe = nullptr;
  if (completed(probe, [&] { return libssh2_channel_open_session(ssh_); })) {
    complete([&] { return libssh2_channel_free(probe); });
  } else {
    lose();
  }
  return false;
}

void SftpSession::keep_alive() {
  int next_due = 0;
  request([&] { return libssh2_keepalive_send(ssh_, &next_due); });
  // Sending succeeds on a dead line too. Only an answer proves that the server is there.
  stat(".");
}

std::unique_ptr<SftpFile> SftpSession::open_handle(const std::string& path, unsigned long flags,
                                                   long mode, int type) {
  LIBSSH2_SFTP_HANDLE* handle = request_object(
      [&] { return libssh2_sftp_open_ex(sftp_, path.data(), path.size(), flags, mode, type); });
  return handle ? std::make_unique<SftpFile>(*this, handle) : nullptr;
}

std::unique_ptr<SftpFile> SftpSession::open(const std::string& path, unsigned long flags,
                                            long mode) {
  return open_handle(path, flags, mode, LIBSSH2_SFTP_OPENFILE);
}

std::unique_ptr<SftpFile> SftpSession::open_folder(const std::string& path) {
  return open_handle(path, 0, 0, LIBSSH2_SFTP_OPENDIR);
}

std::optional<SftpAttributes> SftpSession::query(const std::string& path, int type) {
  SftpAttributes attributes{};
  const ssize_t result = request(
      [&] { return libssh2_sftp_stat_ex(sftp_, path.data(), path.size(), type, &attributes); });
  return result == 0 ? std::optional(attributes) : std::nullopt;
}

std::optional<SftpAttributes> SftpSession::stat(const std::string& path) {
  return query(path, LIBSSH2_SFTP_STAT);
}

std::optional<SftpAttributes> SftpSession::lstat(const std::string& path) {
  return query(path, LIBSSH2_SFTP_LSTAT);
}

bool SftpSession::mkdir(const std::string& path, long mode) {
  return request([&] { return libssh2_sftp_mkdir_ex(sftp_, path.data(), path.size(), mode); }) == 0;
}

bool SftpSession::rename(const std::string& from, const std::string& to) {
  const auto call = [&] {
    return libssh2_sftp_rename_ex(sftp_, from.data(), from.size(), to.data(), to.size(),
                                  LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC);
  };
  return request(call) == 0;
}

bool SftpSession::unlink(const std::string& path) {
  return request([&] { return libssh2_sftp_unlink_ex(sftp_, path.data(), path.size()); }) == 0;
}

bool SftpSession::rmdir(const std::string& path) {
  return request([&] { return libssh2_sftp_rmdir_ex(sftp_, path.data(), path.size()); }) == 0;
}

// Seeking elsewhere drops the requests, whose answers libssh2 then throws away.
void SftpFile::seek(uint64_t offset) {
  if (libssh2_sftp_tell64(handle_) == offset) return;
  libssh2_sftp_seek64(handle_, offset);
  forget_requests();
}

ssize_t SftpFile::read(std::span<char> buffer) {
  if (left_in_answer_ == 0) note_requests(buffer.size());
  const ssize_t count =
      session_.request([&] { return libssh2_sftp_read(handle_, buffer.data(), buffer.size()); });
  if (count > 0) {
    note_read(count);
  } else {
    forget_requests();  // at the end, libssh2 drops the rest; after a failure, it counts no more
  }
  return count;
}

size_t SftpFile::quiet_read_size(size_t most) const {
  if (left_in_answer_ > 0) return std::min(most, left_in_answer_);
  // Whole answers where they fit, so that no answer is left to stop in.
  const auto quarter = static_cast<size_t>(unanswered_) / ASKED_AHEAD_FACTOR;
  size_t whole = 0;
  for (const uint32_t request : requests_) {
    if (whole + request > std::min(quarter, most)) break;
    whole += request;
  }
  return whole > 0 ? whole : std::min(quarter, most);
}

void SftpFile::note_requests(size_t read_size) {
  const size_t wanted = std::min(ASKED_AHEAD_FACTOR * read_size, MOST_ASKED_AHEAD);
  for (auto more = static_cast<int64_t>(wanted) - unanswered_; more > 0;) {
    const size_t size = std::min(std::max(static_cast<size_t>(more), read_size), READ_REQUEST_SIZE);
    requests_.push_back(static_cast<uint32_t>(size));
    unanswered_ += static_cast<int64_t>(size);
    more -= static_cast<int64_t>(size);
  }
}

// libssh2 copies whole answers until the read's buffer is full, the last one perhaps in part.
void SftpFile::note_read(size_t count) {
  if (left_in_answer_ > 0) {
    left_in_answer_ -= std::min(count, left_in_answer_);
    return;
  }
  while (count > 0 && !requests_.empty()) {
    const size_t answer = requests_.front();
    requests_.pop_front();
    unanswered_ -= static_cast<int64_t>(answer);
    if (count < answer) left_in_answer_ = answer - count;
    count -= std::min(count, answer);
  }
}

void SftpFile::forget_requests() {
  requests_.clear();
  unanswered_ = 0;
  left_in_answer_ = 0;
}

// Given more than the server has room for, libssh2 stops in the middle of a request. A refusal at
// that moment would leave the rest unsent, and garble every later request of the session.
size_t SftpFile::sendable_bytes() const {
  const size_t room = libssh2_channel_window_write(libssh2_sftp_get_channel(session_.sftp_));
  return std::max<size_t>(room / (WRITE_REQUEST_SIZE + WRITE_HEADER_SIZE), 1) * WRITE_REQUEST_SIZE;
}

// libssh2 sends all that it is given and returns as soon as some is confirmed. It must then be
// given the rest again, and sends only what has been added to that.
bool SftpFile::write(std::string_view bytes) {
  for (size_t sent = 0; !bytes.empty();) {
    if (sent == 0) sent = std::min(bytes.size(), sendable_bytes());
    const ssize_t confirmed =
        session_.request([&] { return libssh2_sftp_write(handle_, bytes.data(), sent); });
    if (confirmed < 0) return false;
    bytes.remove_prefix(confirmed);
    sent -= confirmed;
  }
  return true;
}

bool SftpFile::set_attributes(SftpAttributes attributes) {
  return session_.request([&] { return libssh2_sftp_fsetstat(handle_, &attributes); }) == 0;
}

std::optional<SftpAttributes> SftpFile::attributes() {
  SftpAttributes attributes{};
  const ssize_t result =
      session_.request([&] { return libssh2_sftp_fstat_ex(handle_, &attributes, 0); });
  return result == 0 ? std::optional(attributes) : std::nullopt;
}

std::optional<std::vector<SftpFile::Entry>> SftpFile::read_entries() {
  std::vector<Entry> entries;
  for (char name[LONGEST_NAME];;) {
    SftpAttributes attributes{};
    const ssize_t length = session_.request(
        [&] { return libssh2_sftp_readdir(handle_, name, sizeof name, &attributes); });
    if (length < 0) return std::nullopt;
    if (length == 0) return entries;
    entries.push_back({name, attributes});
  }
}

bool SftpFile::close() {
  if (!handle_) return false;
  const auto close_handle = [&] {
    const int result = libssh2_sftp_close_handle(handle_);
    if (result != LIBSSH2_ERROR_EAGAIN) handle_ = nullptr;
    return result;
  };
  const bool closed = session_.request(close_handle) == 0;
  // On a lost session this only frees the handle.
  if (handle_) close_handle();
  handle_ = nullptr;
  return closed;
}
