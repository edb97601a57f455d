#include "http/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_format.h"
#include "store/cache_fd.h"

void HTTPConnectionRequest::attach_file(const UploadSource& source) {
  upload_handle = std::make_shared<HTTPUploadHandle>(source);
  content_length = -1;
}

void HTTPConnectionRequest::attach_whole_file(const UploadSource& source) {
  attach_file(source);
  announce_length();
}

void HTTPConnectionRequest::attach_part(const UploadSource& source, uint64_t offset,
                                        uint64_t limit) {
  upload_handle = std::make_shared<HTTPUploadHandle>(source, offset);
  upload_handle->byte_limit = limit;
  CacheFD& file = *source.file;
  if (!upload_handle->rewind() || !file.wait_for_size(offset + limit, source.cancel)) {
    unsendable = true;
  }
  content_length = std::min(limit, std::max(file.size(), offset) - offset);
}

void HTTPConnectionRequest::announce_length() {
  HTTPUploadHandle& upload = *upload_handle;
  CacheFD& file = *upload.cache_fd;
  if (!upload.rewind() || !file.wait_for_size(CacheFD::WHOLE_FILE, upload.cancel_flag)) {
    unsendable = true;
  }
  content_length = upload.body_prefix.size() + file.size() + upload.body_suffix.size();
}

bool IgnoringCase::operator()(std::string_view a, std::string_view b) const {
  const auto lowered = [](unsigned char c) { return std::tolower(c); };
  return std::ranges::lexicographical_compare(a, b, {}, lowered, lowered);
}

std::string HTTPConnectionResponse::header(std::string_view name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? "" : found->second;
}

std::string HTTPConnectionResponse::redirect_location() const {
  return status > 300 && status < 308 ? header("Location") : "";
}

bool HTTPConnectionResponse::judged_nothing() const {
  const ConnectionResultErrorCode code = ConnectionResult(status).error_code();
  return code == NETWORK_ERROR || code == RATE_LIMITED || code == SERVER_ERROR;
}

std::chrono::seconds HTTPConnectionResponse::retry_after() const {
  const std::string text = trim_copy(header("Retry-After"));
  if (text.empty()) return 0s;
  if (const auto seconds = parse_number<int64_t>(text)) return std::chrono::seconds(*seconds);
  const int64_t date = parse_http_date(text);
  return std::chrono::seconds(date == 0 ? 0 : std::max<int64_t>(date - now_seconds(), 0));
}

ConnectionResult result_of(const HTTPConnectionResponse& response) {
  if (response.ok) return SUCCESS;
  if (response.cancelled) return CANCELLED;
  ConnectionResult result = ConnectionResultError(response.status);
  if (result.error_code() == RATE_LIMITED) result.set_retry_after(response.retry_after());
  return result;
}

ConnectionResult busy_result(const HTTPConnectionResponse& response) {
  ConnectionResult result = RATE_LIMITED;
  result.set_retry_after(response.retry_after());
  return result;
}

std::string loggable_url(const std::string& url, bool secret) {
  const UrlPieces pieces(url);
  if (!pieces.has_scheme) return secret ? "..." : url;
  const size_t login_end = pieces.authority.rfind('@');
  std::string_view host = pieces.authority;
  if (login_end != std::string_view::npos) host.remove_prefix(login_end + 1);
  // A query or a fragment may follow the host without a path.
  host = host.substr(0, host.find_first_of("?#"));
  const std::string_view rest =
      std::string_view(url).substr(host.data() + host.size() - url.data());
  return concat(pieces.scheme, "://", host, secret && !rest.empty() ? "/..." : rest);
}

std::string url_origin(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), curl_url_cleanup);
  // As it is sent: "#" goes out as "%23", so it ends no host.
  const std::string sent = ReplaceString(url, "#", "%23");
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, sent.c_str(), 0) != CURLUE_OK) return "";
  const auto part = [&](CURLUPart which, unsigned int flags) {
    char* text = nullptr;
    if (curl_url_get(parts.get(), which, &text, flags) != CURLUE_OK) return std::string();
    std::string copy = text;
    curl_free(text);
    return copy;
  };
  const std::string scheme = part(CURLUPART_SCHEME, 0);
  const std::string host = part(CURLUPART_HOST, 0);
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty() || port.empty()) return "";
  return to_lower(scheme + "://" + host + ":" + port);
}
