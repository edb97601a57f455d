#include "http/curl_transfer.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "http/download_handle.h"
#include "http/ftp_runner.h"

namespace {

using namespace std::string_view_literals;

constexpr long CONNECT_LIMIT_SECONDS = 20;
constexpr Milliseconds ABORTED_UPLOAD_WAIT = 20s;
constexpr long BUFFER_SIZE = 262'144;
// A transfer slower than this for the whole stall limit has stalled, though it drips: a listing
// sent at a few bytes a second would keep its reader waiting for hours.
constexpr long SLOWEST_BYTES_PER_SECOND = 1024;

struct PooledHandle {
  CURL* curl = curl_easy_init();  // null without memory
  FTPRunner ftp;
};

class HandlePool {
 public:
  // Never destroyed: transfers may be running when the process ends.
  static HandlePool& instance() {
    static HandlePool& pool = *new HandlePool;
    return pool;
  }

  // The handle used last, whose connections are the likeliest to be alive.
  PooledHandle* take() {
    std::lock_guard lock(curl_handle_queue_mutex);
    if (curl_handle_queue.empty()) return new PooledHandle;
    PooledHandle* handle = curl_handle_queue.back();
    curl_handle_queue.pop_back();
    return handle;
  }

  static void give_back(PooledHandle* handle) {
    if (!handle->curl) return delete handle;
    curl_easy_reset(handle->curl);
    HandlePool& pool = instance();
    std::lock_guard lock(pool.curl_handle_queue_mutex);
    pool.curl_handle_queue.push_back(handle);
  }

 private:
  HandlePool() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  std::mutex curl_handle_queue_mutex;
  std::vector<PooledHandle*> curl_handle_queue;
};

// A line end would start a header or a command of the text's own choosing, and a zero byte would
// cut a name short, so that it means another entry.
bool is_one_line(std::string_view text) {
  return text.find_first_of("\r\n\0"sv) == std::string_view::npos;
}

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < ' '; });
}

// libcurl refuses them in an FTP address, escaped or not, so a name that holds one could be made
// by a command but neither listed nor written into.
bool names_with_control_character(const HTTPConnectionRequest& request) {
  return has_control_character(unquote_uri(request.url)) ||
         std::ranges::any_of(request.ftp_postquote, has_control_character);
}

// Whether a transfer ended because an FTP server refused a command for good, and not for a lost
// connection. Its transient replies (4xx) say "not now", as HTTP's 503 does.
bool is_ftp_refusal(int curl_code, int reply_code) {
  constexpr int VERDICTS[] = {CURLE_REMOTE_ACCESS_DENIED,  CURLE_QUOTE_ERROR,
                              CURLE_FTP_COULDNT_RETR_FILE, CURLE_FTP_COULDNT_USE_REST,
                              CURLE_REMOTE_FILE_NOT_FOUND, CURLE_UPLOAD_FAILED,
                              CURLE_REMOTE_DISK_FULL,      CURLE_PARTIAL_FILE};
  return reply_code >= 500 && std::ranges::count(VERDICTS, curl_code);
}

std::string full_url(const HTTPConnectionRequest& request) {
  std::string url = request.method == "FTP" ? request.url : ReplaceString(request.url, "#", "%23");
  char separator = '?';
  for (const auto& [key, value] : request.query) {
    url += std::exchange(separator, '&') + key;
    if (!value.empty()) url += "=" + quote_uri(value);
  }
  return url;
}

template <typename List>
void append_line(List& list, const std::string& line) {
  curl_slist* longer = curl_slist_append(list.get(), line.c_str());
  if (!longer) throw std::bad_alloc();
  if (!list) list.reset(longer);
}

// libcurl's own trace would show tokens and cookies, so of a header only the name is given.
int write_trace(CURL*, curl_infotype kind, char* data, size_t size, void*) {
  const std::string text(data, size);
  if (kind == CURLINFO_TEXT && !contains(text, "://")) print_error("* ", trim_copy(text));
  if (kind != CURLINFO_HEADER_IN && kind != CURLINFO_HEADER_OUT) return 0;
  for (const std::string& line : Connection::split(text, '\n')) {
    const std::string shown = trim_copy(line.substr(0, line.find_first_of(":?")));
    if (!shown.empty()) print_error(kind == CURLINFO_HEADER_IN ? "< " : "> ", shown);
  }
  return 0;
}

CurlTransfer& self(void* transfer) { return *static_cast<CurlTransfer*>(transfer); }

}  // namespace

CurlTransfer::CurlTransfer(HTTPConnectionRequest request, TransferSettings settings)
    : request_(std::move(request)),
      settings_(std::move(settings)),
      upload_(request_.body.empty() ? request_.upload_handle.get() : nullptr) {}

HTTPConnectionResponse CurlTransfer::run(HTTPDownloadHandle& download, bool awaited) {
  download_ = &download;
  awaited_ = awaited;
  return run();
}

HTTPConnectionResponse CurlTransfer::run() {
  const std::unique_ptr<PooledHandle, decltype(&HandlePool::give_back)> handle(
      HandlePool::instance().take(), HandlePool::give_back);
  curl_ = handle->curl;
  ftp_ = &handle->ftp;
  if (!curl_) throw std::bad_alloc();

  response_.status = STATUS_UNSENDABLE;
  if (is_sendable() && (!upload_ || (!upload_->is_cancelled() && upload_->rewind()))) {
    set_connection_options();
    set_method_and_body();
    if (!settings_.ftp) set_headers();
    set_callbacks();
    response_.curl_code =
        settings_.ftp ? ftp_->perform(curl_, ftp_server()) : curl_easy_perform(curl_);
    response_.reply_code = reply_code();
    if (request_.ftp_file_facts && response_.curl_code == CURLE_OK) take_file_facts();
    response_.status = response_.curl_code == CURLE_OK ? response_.reply_code : status_of_failure();
    // "Not now", also where libcurl took a listing's 450 for an empty folder and reported success.
    if (settings_.ftp && response_.reply_code / 100 == 4 && response_.status != STATUS_UNSENDABLE) {
      response_.status = STATUS_FTP_BUSY;
    }
    response_.ftp_refused =
        settings_.ftp && is_ftp_refusal(response_.curl_code, response_.reply_code);
    if (is_ftp_listing()) leave_listed_folder();
  }
  response_.ok = response_.status <= HIGHEST_OK_STATUS;
  response_.cancelled = !response_.ok && upload_ && upload_->is_cancelled();
  return std::move(response_);
}

template <typename Value>
void CurlTransfer::set(CURLoption option, Value value) {
  // To go on without an option could mean a transfer without its protection.
  const CURLcode code = curl_easy_setopt(curl_, option, value);
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

bool CurlTransfer::is_sendable() const {
  std::string texts = request_.url + request_.method + request_.ftp_command;
  for (const auto& [name, value] : request_.headers) texts += name + value;
  for (const std::string& command : request_.ftp_postquote) texts += command;
  if (settings_.ftp && settings_.login) {
    texts += settings_.login->username + settings_.login->password;
  }
  return !request_.unsendable && is_one_line(texts) &&
         !(settings_.ftp && names_with_control_character(request_));
}

void CurlTransfer::set_connection_options() {
  set(CURLOPT_URL, full_url(request_).c_str());
  set(CURLOPT_PROTOCOLS_STR, settings_.ftp ? "ftp,ftps" : "http,https");
  // A ".." from a name or an id must not lead to another address.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text_);
  // Refused, and not needed, while the handle has the buffer of a transfer that failed early.
  curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, BUFFER_SIZE);
  set(CURLOPT_UPLOAD_BUFFERSIZE, BUFFER_SIZE);

  set(CURLOPT_CONNECTTIMEOUT, CONNECT_LIMIT_SECONDS);
  set(CURLOPT_LOW_SPEED_LIMIT, SLOWEST_BYTES_PER_SECOND);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stall_limit.count()));
  set(CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(settings_.stall_limit.count()));

  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) set(CURLOPT_CAINFO, settings_.ca_file.c_str());
  if (settings_.ftp) set(CURLOPT_USE_SSL, static_cast<long>(settings_.ftp_encryption));

  if (const auto& login = settings_.login) {
    set(CURLOPT_HTTPAUTH, login->schemes);
    set(CURLOPT_USERNAME, login->username.c_str());
    set(CURLOPT_PASSWORD, login->password.c_str());
  }
  if (settings_.trace) {
    set(CURLOPT_DEBUGFUNCTION, write_trace);
    set(CURLOPT_VERBOSE, 1L);
  }
}

void CurlTransfer::set_method_and_body() {
  const std::string& method = request_.method;
  if (settings_.ftp) {
    // Only a listing enters its folder: LIST would take a path for a pattern, and answer that a
    // missing folder is empty.
    set(CURLOPT_FTP_FILEMETHOD,
        static_cast<long>(is_ftp_listing() ? CURLFTPMETHOD_SINGLECWD : CURLFTPMETHOD_NOCWD));
    if (!request_.ftp_command.empty()) set(CURLOPT_CUSTOMREQUEST, request_.ftp_command.c_str());
    for (const std::string& command : request_.ftp_postquote) append_line(ftp_commands_, command);
    set(CURLOPT_POSTQUOTE, ftp_commands_.get());
    if (request_.ftp_commands_only || request_.ftp_file_facts) set(CURLOPT_NOBODY, 1L);
    if (request_.ftp_file_facts) set(CURLOPT_FILETIME, 1L);
    if (upload_) set(CURLOPT_UPLOAD, 1L);
    if (download_) set(CURLOPT_RESUME_FROM_LARGE, curl_off_t{download_->start_offset});
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || upload_ || !request_.body.empty()) {
    set(CURLOPT_POST, 1L);
    if (method != "GET" && method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!upload_) set(CURLOPT_POSTFIELDS, request_.body.data());
    const curl_off_t length = upload_ ? request_.content_length : std::ssize(request_.body);
    set(CURLOPT_POSTFIELDSIZE_LARGE, length);
  }
}

void CurlTransfer::set_headers() {
  bool has_type = false;
  for (const auto& [name, value] : request_.headers) {
    append_line(header_lines_, name + ": " + value);
    has_type |= equals_ignoring_case(name, "Content-Type");
  }
  // A name without a value stops libcurl's own header: it would wait for "100 Continue" before
  // each body, and call every body a form.
  append_line(header_lines_, "Expect:");
  if (!has_type) append_line(header_lines_, "Content-Type:");
  set(CURLOPT_HTTPHEADER, header_lines_.get());
}

void CurlTransfer::set_callbacks() {
  for (const CURLoption user_data : {CURLOPT_WRITEDATA, CURLOPT_HEADERDATA, CURLOPT_READDATA,
                                     CURLOPT_SEEKDATA, CURLOPT_XFERINFODATA}) {
    set(user_data, this);
  }
  const curl_write_callback on_header = [](char* data, size_t, size_t count, void* transfer) {
    return self(transfer).WriteHeaderCallback({data, count});
  };
  const curl_write_callback on_body = [](char* data, size_t, size_t count, void* transfer) {
    return self(transfer).WriteStringCallback({data, count});
  };
  const curl_write_callback on_content = [](char* data, size_t, size_t count, void* transfer) {
    return self(transfer).WriteStreamCallback({data, count});
  };
  const curl_read_callback on_read = [](char* buffer, size_t size, size_t count, void* transfer) {
    return self(transfer).ReadStreamCallback(buffer, size * count);
  };
  const curl_seek_callback on_seek = [](void* transfer, curl_off_t offset, int origin) {
    return self(transfer).ReadStreamSeekCallback(offset, origin);
  };
  const curl_xferinfo_callback on_tick = [](void* transfer, curl_off_t total, curl_off_t received,
                                            curl_off_t, curl_off_t) {
    return self(transfer).ProgressCallback(total, received);
  };
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_WRITEFUNCTION, download_ ? on_content : on_body);
  set(CURLOPT_XFERINFOFUNCTION, on_tick);
  set(CURLOPT_NOPROGRESS, 0L);
  if (!upload_) return;
  set(CURLOPT_READFUNCTION, on_read);
  set(CURLOPT_SEEKFUNCTION, on_seek);
}

std::string CurlTransfer::ftp_server() const {
  const std::string username = settings_.login ? settings_.login->username : "";
  return concat(url_origin(request_.url), " ", settings_.ftp_encryption, " ", username);
}

bool CurlTransfer::is_ftp_listing() const {
  return settings_.ftp && !upload_ && !request_.ftp_command.empty();
}

// libcurl does not enter a folder again that the connection is still in, although its path may
// since have gone to another folder, or to none. An empty request goes back to the login folder.
void CurlTransfer::leave_listed_folder() {
  if (response_.curl_code != CURLE_OK && !response_.ftp_refused) return;
  const UrlPieces pieces(request_.url);
  set(CURLOPT_URL, concat(pieces.scheme, "://", pieces.authority, "/").c_str());
  set(CURLOPT_NOBODY, 1L);
  ftp_->perform(curl_, ftp_server());
}

void CurlTransfer::take_file_facts() {
  curl_off_t time = -1;
  curl_off_t size = -1;
  curl_easy_getinfo(curl_, CURLINFO_FILETIME_T, &time);
  curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
  response_.file_time = time;
  response_.file_size = size;
  // The last reply is REST's, which only tells whether the server serves ranges.
  constexpr int REPLY_FILE_STATUS = 213;
  response_.reply_code = REPLY_FILE_STATUS;
}

int CurlTransfer::status_of_failure() const {
  // The same request would meet the same reply.
  if (body_aborted_ || reply_too_large_) return STATUS_UNSENDABLE;
  // A server that refuses an upload may hang up without taking the rest. That is no outage. A 401
  // may be a challenge that libcurl was still answering.
  const int code = response_.reply_code;
  const bool refused = upload_ && !settings_.ftp && code >= 300 && code != 401;
  return refused ? code : STATUS_TRANSFER_FAILED;
}

int CurlTransfer::reply_code() const {
  long code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

size_t CurlTransfer::WriteHeaderCallback(std::string_view line) {
  if (settings_.ftp) return line.size();
  if (line.starts_with("HTTP/")) {
    response_.headers.clear();  // those were of an interim reply or a challenge
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string value = trim_copy(line.substr(colon + 1));
    response_.headers.emplace(name, value);
    if (challenge_.empty() && equals_ignoring_case(name, "WWW-Authenticate")) challenge_ = value;
  }
  return line.size();
}

size_t CurlTransfer::WriteStringCallback(std::string_view bytes) {
  if (response_.body.size() + bytes.size() > LARGEST_REPLY_IN_MEMORY) {
    reply_too_large_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  response_.body += bytes;
  return bytes.size();
}

size_t CurlTransfer::WriteStreamCallback(std::string_view bytes) {
  const int status = reply_code();
  if (status > HIGHEST_OK_STATUS) return bytes.size();  // an error page is not the file
  if (!surplus_) {
    surplus_ = surplus_of_reply();
    if (!surplus_) return CURL_WRITEFUNC_ERROR;
    download_->set_version(version_of_reply());
  }

  const size_t skipped = std::min<size_t>(*surplus_, bytes.size());
  *surplus_ -= skipped;
  return download_->append(status, bytes, skipped) ? bytes.size() : CURL_WRITEFUNC_ERROR;
}

// A server may ignore the range that it was asked for. Nothing when the reply misses its start.
std::optional<int64_t> CurlTransfer::surplus_of_reply() const {
  if (settings_.ftp) return 0;
  const int64_t wanted = download_->start_offset;
  const std::string range = response_.header("Content-Range");  // bytes first-last/total
  if (range.empty()) return reply_code() == 206 ? 0 : wanted;

  const size_t digits = std::min(range.find_first_of("0123456789"), range.size());
  const auto first = parse_number<int64_t>(range.substr(digits, range.find('-') - digits));
  if (!first || *first > wanted) return std::nullopt;
  return wanted - *first;
}

// The file's time and whole length, which tell its versions apart; empty where the reply says
// neither. An entity tag is left out: some services give each range one of its own.
std::string CurlTransfer::version_of_reply() const {
  if (settings_.ftp) return "";
  const std::string range = response_.header("Content-Range");
  const std::string length =
      range.empty() ? response_.header("Content-Length") : range.substr(range.rfind('/') + 1);
  const std::string modified = response_.header("Last-Modified");
  return modified.empty() && length.empty() ? "" : modified + " " + length;
}

size_t CurlTransfer::ReadStreamCallback(char* buffer, size_t count) {
  const ssize_t taken = upload_->read(buffer, count);
  if (taken < 0 || (taken == 0 && body_bytes_sent_ < request_.content_length)) {
    abort_body();
    return CURL_READFUNC_ABORT;
  }
  body_bytes_sent_ += taken;
  body_complete_ = taken == 0 || body_bytes_sent_ == request_.content_length;
  if (body_complete_ && settings_.ftp && settings_.ftp_encryption == CURLUSESSL_ALL) {
    ftp_->await_server_close(settings_.stall_limit);
  }
  return taken;
}

void CurlTransfer::abort_body() {
  body_aborted_ = true;
  // An FTP server writes what is still on its way, which must not land in the next upload.
  if (settings_.ftp) ftp_->await_server_close(ABORTED_UPLOAD_WAIT);
}

int CurlTransfer::ReadStreamSeekCallback(curl_off_t offset, int origin) {
  log_http("Asking for seek at ", offset, " : ", origin);
  if (offset != 0 || origin != SEEK_SET || !upload_->rewind()) {
    log_http("can't seek");
    return CURL_SEEKFUNC_CANTSEEK;
  }
  log_http("seek ok");
  body_bytes_sent_ = 0;
  body_complete_ = false;
  return CURL_SEEKFUNC_OK;
}

// Called while the server is silent too, so a cancellation is seen then. Non-zero aborts.
int CurlTransfer::ProgressCallback(curl_off_t to_receive, curl_off_t received) {
  if (download_) return download_->is_cancelled() || (awaited_ && download_->is_overdue());
  if (!upload_) return 0;
  upload_->report_progress(received, to_receive);
  // Once the server has the whole body, its answer is worth waiting for: it names the new file.
  if (upload_->is_cancelled() && !body_complete_) abort_body();
  return body_aborted_;
}
