#include "backends/servers/ssh_connection.h"

#include <algorithm>
#include <cstdio>
#include <ranges>

#include "backends/servers/known_hosts.h"
#include "backends/servers/sftp_upload.h"
#include "backends/servers/ssh_sign_in.h"
#include "core/background_thread.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/tcp_client.h"

namespace {

constexpr char DEFAULT_PORT[] = "22";
constexpr Milliseconds CONNECT_LIMIT = 15s;
constexpr Milliseconds KEEP_ALIVE_PAUSE = 60s;
constexpr int EXIT_UNKNOWN_HOST = 1;
constexpr int EXIT_NOT_CONNECTED = 2;

constexpr uint64_t REPORTED_SPACE = 10'000'000'000'000;
constexpr long NEW_FOLDER_MODE = 0775;

// The time and size of the file that a handle has open, which tell its versions apart.
std::string version_of(const std::optional<SftpAttributes>& attributes) {
  const unsigned long both = LIBSSH2_SFTP_ATTR_ACMODTIME | LIBSSH2_SFTP_ATTR_SIZE;
  if (!attributes || (attributes->flags & both) != both) return "";
  return concat(attributes->mtime, " ", attributes->filesize);
}

// A server takes a relative path from the user's home folder.
std::string remote_root_for(const std::string& remote_path) {
  if (remote_path.starts_with('~')) return "." + remote_path.substr(1);
  const bool is_anchored = remote_path.starts_with('/') || remote_path.starts_with('.');
  return is_anchored || remote_path.empty() ? remote_path : "./" + remote_path;
}

void print_fingerprint(const std::string& digest) {
  std::string line = "Fingerprint: ";
  for (const unsigned char byte : digest) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X ", byte);
    line += digits;
  }
  print_error(line);
}

bool found_nothing(const SftpSession& session) {
  const unsigned long status = session.last_status();
  return status == LIBSSH2_FX_NO_SUCH_FILE || status == LIBSSH2_FX_NO_SUCH_PATH;
}

// The store looks elsewhere for what is missing, since a rename may have gone through unanswered.
ConnectionResultErrorCode open_failure(const SftpSession& session,
                                       ConnectionResultErrorCode refusal) {
  print_error("Unable to open file with SFTP: ", session.last_status());
  return found_nothing(session) ? NOT_FOUND : refusal;
}

RepoObject entry_from(const std::string& name, const SftpAttributes& attributes) {
  RepoObject entry;
  entry.name = name;
  entry.isdir = is_folder(attributes) ? KIND_FOLDER : KIND_FILE;
  entry.permissions = attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS ? LISTED_PERMISSIONS : 0;
  entry.size = std::max<int64_t>(attributes.filesize, 0);
  entry.mtime = static_cast<int64_t>(attributes.mtime);
  entry.atime = static_cast<int64_t>(attributes.atime);
  return entry;
}

// "No such file" in answer to a rename may be about either end, so the source itself is asked for.
ConnectionResult failure_with_source(SftpSession& session, const std::string& source) {
  return !session.lstat(source) && found_nothing(session) ? NOT_FOUND : GENERIC_ERROR;
}

}  // namespace

// --- The session ---

SSHConnection::~SSHConnection() {
  {
    const std::unique_lock lock = session_mutex.take();
    close("");
    close_stale_handles();
  }
  download_threads.clear();  // joined without the lock, which their last chunk may wait for
}

void SSHConnection::finish_setup() {
  remote_root = has_option("remotePath") ? remote_root_for(option("remotePath")) : ".";
  journal_.load(account_folder);
  if (const int error = libssh2_init(0)) print_error("libssh2 initialization failed (", error, ")");
  keep_alive_thread.emplace("SFTP keep-alive", KEEP_ALIVE_PAUSE, [this] {
    keep_alive();
    return KEEP_ALIVE_PAUSE;
  });
}

void SSHConnection::ensure_authorization() {
  // Without the lock, so that reading a cached folder never waits for a transfer.
  if (!connected) with_session([](SftpSession&) { return SUCCESS; });
}

ConnectionResult SSHConnection::with_session(const Operation& operation) {
  const std::unique_lock lock = session_mutex.take();
  return run_on_session(operation);
}

ConnectionResult SSHConnection::run_on_session(const Operation& operation) {
  // A download that runs on its own thread may be the one that found the session lost.
  if (!connected || session->is_lost()) reconnect();
  close_stale_handles();
  const std::shared_ptr<SftpSession> used = session;
  const ConnectionResult result = used->is_lost() ? NETWORK_ERROR : operation(*used);

  connected = !session->is_lost();
  mofs_online.set_reachable(connected);
  return !result.success() && used->is_lost() ? NETWORK_ERROR : result;
}

void SSHConnection::keep_alive() {
  const std::unique_lock lock = session_mutex.take();
  if (!session) return;
  session->keep_alive();
  connected = !session->is_lost();
  if (!connected) log_http("Reconnecting ");
  run_on_session([](SftpSession&) { return SUCCESS; });
}

void SSHConnection::reconnect() {
  close("");
  close_stale_handles();
  std::shared_ptr<SftpSession> fresh = connect();
  if (!fresh) return;
  session = std::move(fresh);
  journal_.undo_all(*session);
  connected = !session->is_lost();
}

std::shared_ptr<SftpSession> SSHConnection::connect() {
  const bool is_first = !session;
  const std::string host = option("host");
  const std::string port = option("port", DEFAULT_PORT);
  auto [socket, resolver_error] = platform::connect_tcp(host, port, CONNECT_LIMIT);
  if (!socket) {
    print_error(resolver_error.empty() ? "failed to connect" : "getaddrinfo: " + resolver_error);
    if (is_first) end_process(resolver_error.empty() ? EXIT_NOT_CONNECTED : EXIT_UNKNOWN_HOST);
    return nullptr;
  }

  const KnownHosts known_hosts(host, port, account_folder);
  auto fresh = std::make_shared<SftpSession>(std::move(socket));
  if (!fresh->handshake(known_hosts.key_types())) {
    if (is_first) fail_connection("SFTP server wouldn't handshake");
    return nullptr;
  }
  print_fingerprint(fresh->fingerprint());
  const std::string objection = known_hosts.check(fresh->host_key());
  if (!objection.empty()) fail_connection(objection);

  const SshSignIn::Outcome outcome = SshSignIn(*fresh, *this).run();
  // Only a lost line is worth another try. A server that signs the user in but won't start SFTP
  // would do so again, and each try asks the host and keeps every operation waiting.
  if (!is_first && outcome == SshSignIn::CUT_OFF) return nullptr;
  if (outcome == SshSignIn::SIGNED_IN) {
    print_error("libssh2_sftp_init()!");
    if (fresh->start_sftp()) return fresh;
    print_error("Unable to init SFTP session");
    if (!is_first && fresh->is_lost()) return nullptr;
  }
  fresh.reset();
  print_error("all done");
  fail_connection("Could not authenticate to " + host);
}

Usage SSHConnection::usage() {
  ensure_authorization();
  return {REPORTED_SPACE, REPORTED_SPACE};
}

std::string SSHConnection::remote_path(const std::string& path) const {
  const std::string joined = ReplaceString(remote_root + path, "//", "/");
  return joined.empty() ? "/" : joined;
}

// --- Listing and reading ---

ConnectionResult SSHConnection::listdir(const std::string& path, const std::string&,
                                        std::vector<RepoObject>& entries) {
  return with_session([&](SftpSession& sftp) {
    print_error("libssh2_sftp_open()!");
    const std::unique_ptr<SftpFile> folder = sftp.open_folder(remote_path(path));
    if (!folder) return open_failure(sftp, LISTING_FAILED);
    log_http("sftp_open", path);
    auto listed = folder->read_entries();
    if (!listed) return GENERIC_ERROR;

    const std::string prefix = remote_path(path.ends_with('/') ? path : path + "/");
    std::vector<RepoObject> found;
    found.reserve(listed->size());
    for (auto& [name, attributes] : *listed) {
      if (name.empty() || name == "." || name == ".." || contains(name, "/")) continue;
      if (journal_.is_upload_file(prefix + name)) continue;
      // Reads follow a link, so its target says how much there is to read and when that changed.
      if (is_link(attributes)) attributes = sftp.stat(prefix + name).value_or(attributes);
      found.push_back(entry_from(name, attributes));
    }
    if (sftp.is_lost()) return NETWORK_ERROR;
    if (entries.empty()) {
      entries = std::move(found);
    } else {
      entries.reserve(entries.size() + found.size());
      std::ranges::move(found, std::back_inserter(entries));
    }
    return SUCCESS;
  });
}

std::optional<ConnectionResult> SSHConnection::look_up_entry(const std::string& path) {
  const std::string remote = remote_path(path);
  if (journal_.is_upload_file(remote)) return NOT_FOUND;
  return with_session([&](SftpSession& sftp) -> ConnectionResult {
    std::optional<SftpAttributes> attributes = sftp.lstat(remote);
    if (!attributes) return found_nothing(sftp) ? NOT_FOUND : GENERIC_ERROR;
    // As in a listing.
    if (is_link(*attributes)) attributes = sftp.stat(remote).value_or(*attributes);
    return entry_from(basename_from_path(path), *attributes);
  });
}

ConnectionResult SSHConnection::download(const std::string& path, const std::string&, char* buffer,
                                         int64_t offset, int64_t length, int64_t, int32_t* got) {
  // A handle that is closed meanwhile, as when another reader of the path lets go of it, stands
  // for no failure of this read.
  ConnectionResult result = CANCELLED;
  for (int attempt = 0; attempt < 2 && result.error_code() == CANCELLED; ++attempt) {
    const std::shared_ptr<SFTPHandle> handle = handle_for(path);
    std::lock_guard turn(handle->reader_mutex);
    result = read(*handle, buffer, offset, length, got);
  }
  return result.error_code() == CANCELLED ? GENERIC_ERROR : result;
}

std::shared_ptr<SSHConnection::SFTPHandle> SSHConnection::handle_for(const std::string& path) {
  std::lock_guard lock(handles_mutex);
  const auto kept = std::ranges::find_if(handles, [&](const std::shared_ptr<SFTPHandle>& handle) {
    return !handle->stale && handle->path == path;
  });
  if (kept == handles.end()) {
    handles.push_front(std::make_shared<SFTPHandle>(path));
  } else {
    handles.splice(handles.begin(), handles, kept);
  }
  return handles.front();
}

// Needs `handles_mutex`. Shares what may be read ahead among the session's downloads.
void SSHConnection::share_read_ahead() {
  const auto is_reading = [](const std::shared_ptr<SFTPHandle>& handle) {
    return !handle->stale && handle->download;
  };
  const auto readers = std::ranges::count_if(handles, is_reading);
  if (readers == 0) return;
  const size_t share = HTTPDownloadHandle::read_ahead_share(readers);
  for (const std::shared_ptr<SFTPHandle>& handle : handles) {
    if (is_reading(handle)) handle->download->blocks.set_read_ahead_limit(share);
  }
}

ConnectionResult SSHConnection::read(SFTPHandle& handle, char* buffer, int64_t offset,
                                     int64_t length, int32_t* got) {
  int64_t position = offset;
  const auto ended = [&](ConnectionResultErrorCode code) {
    *got = static_cast<int32_t>(position - offset);
    return code;
  };
  while (position < offset + length) {
    std::shared_ptr<SftpDownload> download;
    {
      std::lock_guard lock(handles_mutex);
      download = handle.download;
    }
    if (!download || !download->blocks.leads_to(position)) {
      const int64_t end = handle.order.transfer_end(position, offset + length);
      const ConnectionResult opened =
          open(handle, handle.order.transfer_start(position), end, download);
      if (!opened.success()) return position == offset ? opened : ended(opened.error_code());
      if (end != HTTPDownloadHandle::NO_END) run(*download);
    }
    const SharedBlock block = download->blocks.take(position);
    if (!block) {
      const ConnectionResultErrorCode failure = download->failure();
      return ended(failure == SUCCESS ? NETWORK_ERROR : failure);
    }
    const int64_t in_block = position - block->start;
    if (in_block >= std::ssize(block->data)) break;  // the end of the file
    position +=
        block->data.copy(buffer + (position - offset), offset + length - position, in_block);
    handle.order.note(position);
  }
  return ended(position == offset + length ? SUCCESS : GENERIC_ERROR);
}

ConnectionResult SSHConnection::open(SFTPHandle& handle, int64_t offset, int64_t end,
                                     std::shared_ptr<SftpDownload>& opened) {
  return with_session([&](SftpSession& sftp) -> ConnectionResult {
    std::shared_ptr<SftpDownload> previous;
    {
      std::lock_guard lock(handles_mutex);
      previous = handle.download;
    }
    // Reading on in the file that is open keeps the version that its reader has begun, where the
    // path may lead to a newer one by now.
    std::unique_ptr<SftpFile> file = previous ? previous->hand_over(session) : nullptr;
    std::string version = file ? previous->blocks.version() : "";
    if (!file) {
      file = sftp.open(remote_path(handle.path), LIBSSH2_FXF_READ);
      if (!file) return open_failure(sftp, GENERIC_ERROR);
      version = version_of(file->attributes());
    }
    file->seek(offset);

    const auto download =
        std::make_shared<SftpDownload>(session_mutex, session, std::move(file), offset, end);
    download->blocks.set_version(std::move(version));
    std::unique_lock lock(handles_mutex);
    // Closed during the open: no later closing would find this download.
    if (handle.stale) {
      lock.unlock();
      download->stop();
      return CANCELLED;
    }
    handle.download = download;
    share_read_ahead();
    lock.unlock();
    if (previous) previous->stop();
    opened = download;
    // A far read's few blocks come as soon on the reader's own thread.
    if (end != HTTPDownloadHandle::NO_END) return SUCCESS;
    std::erase_if(download_threads,
                  [](const DownloadThread& ended) { return ended.download.expired(); });
    download_threads.push_back({download, std::jthread([download]() mutable {
                                  const std::shared_ptr<SftpDownload> running = std::move(download);
                                  run(*running);
                                })});
    return SUCCESS;
  });
}

void SSHConnection::run(SftpDownload& download) {
  // Its readers have no time limit of their own.
  if (!run_guarded("Reading", [&] { download.run(); })) download.cancel();
}

std::string SSHConnection::downloaded_version(const std::string& path) {
  std::lock_guard lock(handles_mutex);
  for (const std::shared_ptr<SFTPHandle>& handle : handles) {
    if (!handle->stale && handle->path == path && handle->download) {
      return handle->download->blocks.version();
    }
  }
  return "";
}

// Without the session's lock, which a reader or an upload may hold: the files are closed by the
// closer, or by the next operation.
void SSHConnection::close(const std::string& path) {
  bool closed = false;
  {
    std::lock_guard lock(handles_mutex);
    for (const std::shared_ptr<SFTPHandle>& handle : handles) {
      if (!is_within(handle->path, path)) continue;
      handle->stale = true;
      if (handle->download) handle->download->cancel();
      closed = true;
    }
  }
  if (closed) closer.wake();
}

void SSHConnection::close_stale_handles() {
  std::vector<std::shared_ptr<SftpDownload>> closing;
  {
    std::lock_guard lock(handles_mutex);
    for (const std::shared_ptr<SFTPHandle>& handle : handles) {
      if (handle->stale && handle->download) closing.push_back(std::move(handle->download));
    }
    std::erase_if(handles, [](const std::shared_ptr<SFTPHandle>& handle) { return handle->stale; });
    share_read_ahead();
  }
  // Closing waits for the server, so not under `handles_mutex`.
  for (const std::shared_ptr<SftpDownload>& download : closing) download->stop();
}

// --- Changes ---

bool SSHConnection::prepare_change(const std::string& path) {
  // Some servers won't rename or delete a file that is open.
  close(path);
  close_stale_handles();
  return !journal_.has_upload_within(remote_path(path));
}

ConnectionResult SSHConnection::mkdir(const std::string& name, const std::string& parent, int64_t) {
  const std::string folder = remote_path((parent == "/" ? "" : parent) + "/" + name);
  return with_session([&](SftpSession& sftp) {
    // Servers have no status that only means "it exists already".
    const bool is_there = sftp.mkdir(folder, NEW_FOLDER_MODE) || is_folder(sftp.stat(folder));
    return is_there ? SUCCESS : GENERIC_ERROR;
  });
}

ConnectionResult SSHConnection::upload(const std::string& path, const std::string&,
                                       const std::string&, std::shared_ptr<CacheFD> file,
                                       CancelFlag* cancel) {
  std::unique_lock lock = session_mutex.take();
  return run_on_session([&](SftpSession& sftp) -> ConnectionResult {
    if (!prepare_change(path)) return RATE_LIMITED;
    const auto result = SftpUpload(sftp, lock, journal_, remote_path(path), cancel).run(*file);
    close(path);
    return result;
  });
}

ConnectionResult SSHConnection::rename(const std::string& from, const std::string&,
                                       const std::string&, const std::string& to,
                                       const std::string&, bool) {
  return with_session([&](SftpSession& sftp) -> ConnectionResult {
    if (!prepare_change(from) || !prepare_change(to)) return RATE_LIMITED;
    if (sftp.rename(remote_path(from), remote_path(to))) return SUCCESS;
    return failure_with_source(sftp, remote_path(from));
  });
}

ConnectionResult SSHConnection::unlink(const std::string& path, const std::string&, bool isdir) {
  const std::string remote = remote_path(path);
  return with_session([&](SftpSession& sftp) -> ConnectionResult {
    if (!prepare_change(path)) return RATE_LIMITED;
    // A link to a folder is listed as a folder.
    const bool as_folder = isdir && !is_link(sftp.lstat(remote));
    if (as_folder ? sftp.rmdir(remote) : sftp.unlink(remote)) return SUCCESS;
    return failure_with_source(sftp, remote);
  });
}
