// The request engine, and the back-ends' common set-up.
#include "http/http_connection.h"

#include "core/background_thread.h"
#include "core/host_link.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "http/awssig.h"
#include "http/curl_transfer.h"
#include "http/multipart.h"

namespace {

constexpr char USER_AGENT[] = "ISV|Morrowlane|Morrowlane/6.2.0";
constexpr char DEFAULT_S3_REGION[] = "us-east-1";
constexpr std::chrono::seconds SLOW_REPLY_LIMIT = std::chrono::hours(1);
constexpr int STATUS_ACCEPTED = 202;

struct HTTPScheme {
  AuthorizationType type;
  const char* challenge;
};
constexpr HTTPScheme HTTP_SCHEMES[] = {{AUTH_HTTP_BASIC, "Basic"},
                                       {AUTH_HTTP_NEGOTIATE, "Negotiate"},
                                       {AUTH_HTTP_DIGEST, "Digest"},
                                       {AUTH_HTTP_NTLM, "NTLM"}};

HTTPConnectionResponse unsent(int status) {
  HTTPConnectionResponse response;
  response.status = status;
  return response;
}

std::string without_final_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

void sign_for_s3(HTTPConnectionRequest& request, const S3Keys& keys, bool version4) {
  // libcurl would write the host in the letters of the address and leave out a default port,
  // so the host goes out as it is signed.
  request.headers["host"] = AWSSIG::url(request.url).host;
  // libcurl sends this by itself, with the same value.
  request.headers["Accept"] = "*/*";
  if (version4) {
    const auto named = request.headers.find("x-amz-bucket-region");
    const std::string region = named == request.headers.end() ? DEFAULT_S3_REGION : named->second;
    request.headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD";
    AWSSIG::sign_complete_request_v4(request, keys.s3_access_key, keys.s3_secret_key, region);
  } else {
    AWSSIG::sign_complete_request_v2(request, keys.s3_access_key, keys.s3_secret_key);
  }
  request.headers.erase("Accept");
}

// A redirect's page repeats its target, and an error page may repeat the address or the token.
std::string loggable_body(const HTTPConnectionRequest& request,
                          const HTTPConnectionResponse& response) {
  if (request.secret_url || request.secret_reply || response.headers.contains("Location"))
    return "";
  std::string body = response.body;
  for (const char* name : {"Authorization", "X-Auth-Token"}) {
    const auto found = request.headers.find(name);
    if (found == request.headers.end()) continue;
    const std::string token = found->second.substr(found->second.rfind(' ') + 1);
    if (!token.empty()) body = ReplaceString(std::move(body), token, "********");
  }
  return body;
}

void log_outcome(const HTTPConnectionRequest& request, const HTTPConnectionResponse& response) {
  const int code = response.status == STATUS_UNSENDABLE ? response.status : response.reply_code;
  log_http(response.ok ? "SUCCESS - " : "",
           "request at:", loggable_url(request.url, request.secret_url), " (", code, ") ",
           response.ok ? request.method : loggable_body(request, response));
}

void end_process_if_refused(const HTTPConnectionResponse& response) {
  // A code of 4xx, as from a server with too many users, means "not now".
  if (response.reply_code / 100 == 4) return;
  if (response.curl_code == CURLE_USE_SSL_FAILED) {
    fail_connection("This server doesn't support TLS/SSL connections");
  }
  if (response.curl_code == CURLE_LOGIN_DENIED) fail_connection("Invalid credentials");
}

void note_reachability(const HTTPConnectionResponse& response) {
  if (response.curl_code == CURLE_OK && response.reply_code != 0) mofs_online.set_reachable(true);
  if (response.curl_code == CURLE_COULDNT_RESOLVE_HOST ||
      response.curl_code == CURLE_COULDNT_CONNECT) {
    mofs_online.set_reachable(false);
  }
}

}  // namespace

std::string HTTPConnection::URLEscapeString(const std::string& text) { return quote_uri(text); }

void HTTPConnection::apply_settings(const ServiceSettings& defaults) {
  oauth2_token_url = option("tokenUrl", defaults.token_url);
  oauth2_client_id = option("clientId", defaults.client_id);
  oauth2_client_secret = option("clientSecret", defaults.client_secret);
  oauth2_scope = defaults.scope;
  api_origin = without_final_slashes(option("apiUrl", defaults.api_url));
  content_origin = without_final_slashes(option("contentUrl", defaults.content_url));
  if (content_origin.empty()) content_origin = api_origin;
  add_token_origin(api_origin);
  add_token_origin(content_origin);
}

void HTTPConnection::add_token_origin(const std::string& url) {
  std::string origin = url_origin(url);
  if (origin.empty()) return;
  std::lock_guard lock(credentials_mutex_);
  token_origins_.insert(std::move(origin));
}

bool HTTPConnection::is_token_origin(const std::string& url) const {
  const std::string origin = url_origin(url);
  std::lock_guard lock(credentials_mutex_);
  return token_origins_.contains(origin);
}

void HTTPConnection::set_mountpoint_from_options() {
  const std::string path = option("remotePath");
  mountpoint = without_final_slashes(path.starts_with('/') ? path : "/" + path);
}

std::string HTTPConnection::prepend_mountpoint(const std::string& path) const {
  return !mountpoint.empty() && path == "/" ? mountpoint : mountpoint + path;
}

HTTPConnectionResponse HTTPConnection::perform(HTTPConnectionRequest request) {
  complete_headers(request);
  for (bool renewed = false;; renewed = true) {
    if (const ConnectionResult authorized = authorize(); !authorized.success()) {
      if (authorized.unauthorized()) return unsent(401);
      return unsent(authorized.error_code() == NETWORK_ERROR ? STATUS_TRANSFER_FAILED
                                                             : STATUS_UNSENDABLE);
    }
    const int token = renewable_token(request);
    HTTPConnectionResponse response = _perform(request, stall_limit);
    // Not from the start: more often, silence means a dead connection.
    if (request.slow_reply && response.curl_code == CURLE_OPERATION_TIMEDOUT) {
      response = _perform(request, SLOW_REPLY_LIMIT);
    }
    if (response.status != 401 || renewed || !give_up_token(token)) return response;
    if (request.upload_handle && !request.upload_handle->rewind()) return response;
  }
}

ConnectionResult HTTPConnection::find_redirect(const HTTPConnectionRequest& request,
                                               std::string& url) {
  const HTTPConnectionResponse response = perform(request);
  url = response.redirect_location();
  if (!url.empty()) return SUCCESS;
  // Accepted, but not ready: shortly after an upload, Box has no content to give yet.
  if (response.status == STATUS_ACCEPTED) return busy_result(response);
  return ConnectionResultError(response.status);
}

// One transfer on this thread, with the credentials as they are.
HTTPConnectionResponse HTTPConnection::_perform(HTTPConnectionRequest request,
                                                std::chrono::seconds silence) {
  HTTPConnectionResponse response = unsent(STATUS_TRANSFER_FAILED);
  run_guarded("Sending a request", [&] {
    CurlTransfer transfer = make_transfer(std::move(request), silence);
    response = transfer.run();
    narrow_authorization(transfer.challenge());
    note_reachability(response);
    report_failure(transfer, response);
    end_process_if_refused(response);
    log_outcome(transfer.request(), response);
  });
  return response;
}

void HTTPConnection::complete_headers(HTTPConnectionRequest& request) const {
  if (!request.json_body.is_null()) {
    const std::optional<std::string> text = dump_json(std::exchange(request.json_body, nullptr));
    request.unsendable |= !text;
    request.body = text.value_or("");
    request.content_type = "application/json";
    request.headers["Accept"] = "application/json";
    request.headers["charsets"] = "utf-8";
  }
  if (const std::string type = option("type"); type == "sharepoint" || type == "onedrivebusiness") {
    request.headers["User-Agent"] = concat(USER_AGENT, request.interactive ? "|Interactive" : "");
  }
  if (request.upload_handle && request.body.empty()) {
    if (request.content_length >= 0) {
      request.headers["Content-Length"] = std::to_string(request.content_length);
    } else {
      request.headers["Transfer-Encoding"] = "chunked";
      if (request.content_type.empty()) {
        request.content_type = related_content_type(MULTIPART_BOUNDARY);
      }
    }
  }
  if (!request.content_type.empty()) request.headers["Content-Type"] = request.content_type;
  // It is never sent, so it must not be signed either.
  request.headers.erase("Expect");
}

CurlTransfer HTTPConnection::make_transfer(HTTPConnectionRequest request,
                                           std::chrono::seconds silence) const {
  TransferSettings settings;
  settings.ftp = authorization_type == AUTH_FTP;
  if (ftp_encryption == ENCRYPT_ALL) settings.ftp_encryption = CURLUSESSL_ALL;
  if (ftp_encryption == ENCRYPT_COMMANDS) settings.ftp_encryption = CURLUSESSL_CONTROL;
  settings.ca_file = option("caFile");
  settings.stall_limit = silence;
  if (gets_credentials(request)) authorize_request(request, settings);
  return CurlTransfer(std::move(request), std::move(settings));
}

bool HTTPConnection::gets_credentials(const HTTPConnectionRequest& request) const {
  if (!request.send_credentials) return false;
  return authorization_type != AUTH_OAUTH2 || is_token_origin(request.url);
}

void HTTPConnection::authorize_request(HTTPConnectionRequest& request,
                                       TransferSettings& settings) const {
  const auto log_in = [&](unsigned long schemes) {
    settings.login = {schemes, http_username, http_password};
  };
  switch (const AuthorizationType type = authorization_type) {
    case AUTH_OAUTH2:
      if (const std::string token = credential(&Credentials::oauth2_access_token); !token.empty()) {
        request.headers["Authorization"] = "Bearer " + token;
      }
      return;
    case AUTH_API_VERSION:
      request.headers["X-Api-Version"] = "1";
      return;
    case AUTH_SWIFT1:
    case AUTH_SWIFT2:
    case AUTH_HUBIC:
      request.headers["X-Auth-Token"] = credential(&Credentials::swift_auth_token);
      return;
    case AUTH_B2:
      // An upload brings a token of its own, which stays.
      if (const auto token = json_text(b2_account_info(), "authorizationToken")) {
        request.headers.emplace("Authorization", *token);
      }
      return;
    case AUTH_S3_V2:
    case AUTH_S3_V4:
      return sign_for_s3(request, s3_keys(), type == AUTH_S3_V4);
    case AUTH_HTTP_BASIC:
      return log_in(CURLAUTH_BASIC);
    case AUTH_HTTP_DIGEST:
      return log_in(CURLAUTH_DIGEST);
    case AUTH_HTTP_NTLM:
      return log_in(CURLAUTH_NTLM);
    case AUTH_HTTP_ANY:
      return log_in(CURLAUTH_ANY);
    case AUTH_HTTP_NEGOTIATE:
      log_http("doing negotiate");
      settings.trace = true;
      return log_in(CURLAUTH_NEGOTIATE);
    case AUTH_FTP:
      return log_in(CURLAUTH_NONE);
  }
  throw std::logic_error("The authorisation type has no credentials");
}

// With the scheme known, a request needs no first try without credentials.
void HTTPConnection::narrow_authorization(const std::string& challenge) {
  for (const HTTPScheme& scheme : HTTP_SCHEMES) {
    if (!challenge.starts_with(scheme.challenge)) continue;
    AuthorizationType undecided = AUTH_HTTP_ANY;
    authorization_type.compare_exchange_strong(undecided, scheme.type);
  }
}

void HTTPConnection::report_failure(const CurlTransfer& transfer,
                                    const HTTPConnectionResponse& response) {
  if (response.curl_code == CURLE_OK) return;
  log_http("Curl request failure with code: ", response.curl_code);
  // The process goes on: a hotel's sign-in page looks just the same, and passes.
  const bool untrusted = response.curl_code == CURLE_PEER_FAILED_VERIFICATION ||
                         response.curl_code == CURLE_SSL_CACERT_BADFILE;
  if (untrusted && !certificate_failure_reported_.exchange(true)) {
    host_link->tell_ui("MORROWLANE_CONNECT_FAILURE:The server's certificate can't be verified: " +
                       transfer.failure_reason());
  }
}
