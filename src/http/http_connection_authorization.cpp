// The flows that obtain and renew an account's credentials.
#include <algorithm>
#include <stdexcept>

#include "core/background_thread.h"
#include "core/clock.h"
#include "core/host_link.h"
#include "core/log.h"
#include "core/text.h"
#include "http/http_connection.h"

namespace {

constexpr int FLOW_ATTEMPTS = 3;
// Every other request waits while a token is asked for.
constexpr std::chrono::seconds TOKEN_STALL_LIMIT = 30s;
constexpr Milliseconds PAUSE_AFTER_REFRESH = 3s;
constexpr int64_t EXPIRY_MARGIN_SECONDS = 120;
constexpr int64_t HUBIC_TOKEN_SECONDS = 28'800;
// Marks a token that is known to be unusable, for the host too.
constexpr char INVALID[] = "invalid";
constexpr char OAUTH_FAILURE[] = "MORROWLANE_CONNECT_OAUTHFAILURE";

ConnectionResult refused() { return ConnectionResultError(401); }

// A request that can't be sent refuses nothing, but will fail in the same way every time.
ConnectionResult failure_of(const HTTPConnectionResponse& response) {
  if (response.status == STATUS_UNSENDABLE) return GENERIC_ERROR;
  return response.judged_nothing() ? NETWORK_ERROR : refused();
}

// What these two throw never quotes the reply, which may hold a token.
Json required_json(const HTTPConnectionResponse& response) {
  Json reply = response.json();
  if (reply.is_null()) throw std::runtime_error("The reply to a token request is not JSON");
  return reply;
}

std::string required_text(const Json& object, const char* name) {
  const Json& member = json_member(object, name);
  if (!member.is_string()) throw std::runtime_error(concat("A token reply has no text ", name));
  return member.get<std::string>();
}

int64_t lifetime_in(const Json& reply) {
  const std::optional<int64_t> seconds = json_integer(reply, "expires_in");
  if (!seconds && json_member(reply, "expires_in").is_string()) {
    throw std::runtime_error("A token's lifetime is no number");
  }
  return std::clamp<int64_t>(seconds.value_or(0), 0, INT32_MAX);
}

// Empty when the catalogue has none in that region.
std::string object_store_in(const Json& access, const std::string& region) {
  std::string url;
  for (const Json& service : json_array(access, "serviceCatalog")) {
    if (json_text(service, "type") != "object-store") continue;
    for (const Json& endpoint : json_array(service, "endpoints")) {
      if (json_text(endpoint, "region") == region) url = required_text(endpoint, "publicURL");
    }
  }
  return url;
}

}  // namespace

void HTTPConnection::ensure_authorization() {
  ConnectionResult result;
  obtain_credentials(result);
}

ConnectionResult HTTPConnection::authorize() {
  // A reply that can't be read comes from something in the token service's way.
  ConnectionResult result = NETWORK_ERROR;
  run_guarded("Authorising", [&] { obtain_credentials(result); });
  return result;
}

// `result` is set before the first-connect calls, so it holds even when they throw.
void HTTPConnection::obtain_credentials(ConnectionResult& result) {
  {
    std::lock_guard lock(authorization_mutex);
    result = run_flow_with_retries();
    if (!result.success() || connected.exchange(true)) return;
  }
  // Outside the lock: a back-end may take a lock of its own here that a waiting request holds.
  root_object_id();
  usage();
}

ConnectionResult HTTPConnection::run_flow_with_retries() {
  for (int attempt = 1;; ++attempt) {
    try {
      return run_flow();
    } catch (const std::exception&) {
      if (attempt == FLOW_ATTEMPTS) throw;
      sleep_for(attempt * 1s);
    }
  }
}

ConnectionResult HTTPConnection::run_flow() {
  switch (authorization_type) {
    case AUTH_OAUTH2:
      // A 401 to the token says that it is spent, whatever its lifetime said.
      if (!credential(&Credentials::token_valid)) oauth2_expires_at = 0;
      return ensure_authorization_oauth2();
    case AUTH_SWIFT2:
      return ensure_authorization_swift2();
    case AUTH_HUBIC:
      return ensure_authorization_hubic();
    case AUTH_B2:
      return ensure_authorization_b2();
    case AUTH_API_VERSION:
    case AUTH_SWIFT1:
      return refused();  // these have no way to obtain anything
    case AUTH_HTTP_ANY:
      log_http("doing basic");
      [[fallthrough]];
    case AUTH_HTTP_BASIC:
    case AUTH_HTTP_DIGEST:
    case AUTH_HTTP_NTLM:
    case AUTH_HTTP_NEGOTIATE:
    case AUTH_S3_V2:
    case AUTH_S3_V4:
    case AUTH_FTP:
      return SUCCESS;  // the credentials travel with every request
  }
  throw std::logic_error("The authorisation type has no flow");
}

// The request brings its own login.
HTTPConnectionResponse HTTPConnection::request_token(HTTPConnectionRequest request) {
  request.send_credentials = false;
  request.secret_reply = true;
  return _perform(std::move(request), std::min(stall_limit, TOKEN_STALL_LIMIT));
}

ConnectionResult HTTPConnection::ensure_authorization_oauth2() {
  const std::string token = credential(&Credentials::oauth2_access_token);
  const bool usable = !token.empty() && token != INVALID;
  if (oauth2_token_url.empty()) return usable ? SUCCESS : ask_for_access_token();
  if (usable && now_seconds() < oauth2_expires_at) return SUCCESS;

  const auto either_invalid = [&] { return token == INVALID || oauth2_refresh_token == INVALID; };
  if (oauth2_refresh_token.empty()) {
    oauth2_refresh_token = get_password();
    if (either_invalid()) host_link->tell_ui(OAUTH_FAILURE);
  } else if (either_invalid()) {
    oauth2_refresh_token = get_password();
  }
  if (token == INVALID && oauth2_refresh_token == INVALID) return refused();
  return refresh_access_token();
}

ConnectionResult HTTPConnection::ask_for_access_token() {
  std::string token = get_password();
  if (token.empty()) token = INVALID;
  set_credential(&Credentials::oauth2_access_token, token);
  update_access_token(token);
  if (token != INVALID) return SUCCESS;
  host_link->tell_ui(OAUTH_FAILURE);
  return refused();
}

ConnectionResult HTTPConnection::refresh_access_token() {
  const auto optional_field = [](const char* name, const std::string& value) {
    return value.empty() ? "" : concat("&", name, "=", percent_encode(value));
  };
  HTTPConnectionRequest request(oauth2_token_url);
  request.method = "POST";
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.body = concat("client_id=", percent_encode(oauth2_client_id),
                        optional_field("client_secret", oauth2_client_secret),
                        "&refresh_token=", percent_encode(oauth2_refresh_token),
                        optional_field("scope", oauth2_scope),
                        optional_field("resource", oauth2_resource), "&grant_type=refresh_token");
  const HTTPConnectionResponse response = request_token(request);
  sleep_for(PAUSE_AFTER_REFRESH);
  if (response.judged_nothing() || response.body.empty()) return failure_of(response);

  const Json reply = required_json(response);
  const bool granted = reply.contains("access_token");
  const std::string token = granted ? required_text(reply, "access_token") : INVALID;
  set_credential(&Credentials::oauth2_access_token, token);
  if (granted) {
    // hubiC's own token is the one that it counts.
    if (authorization_type == AUTH_OAUTH2) note_new_token();
    update_access_token(token);
  } else {
    host_link->tell_ui(OAUTH_FAILURE);
    oauth2_refresh_token = INVALID;
  }
  // Before anything else can fail: where refresh tokens rotate, the old one is spent by now.
  if (const auto renewed = json_text(reply, "refresh_token")) {
    oauth2_refresh_token = *renewed;
    update_refresh_token(*renewed);
  }
  if (reply.contains("expires_in")) {
    oauth2_expires_at = now_seconds() + lifetime_in(reply) - EXPIRY_MARGIN_SECONDS;
  }
  return granted ? SUCCESS : refused();
}

ConnectionResult HTTPConnection::ensure_authorization_swift2() {
  if (credential(&Credentials::token_valid)) {
    return swift_storage_url().empty() ? refused() : SUCCESS;
  }
  HTTPConnectionRequest request(swift_auth_url);
  request.method = "POST";
  Json& login = request.json_body["auth"];
  if (contains(swift_auth_url, RACKSPACE_DOMAIN)) {
    login["RAX-KSKEY:apiKeyCredentials"] = {{"username", swift_username},
                                            {"apiKey", swift_api_key}};
  } else {
    login["passwordCredentials"] = {{"username", swift_username}, {"password", swift_api_key}};
    login["tenantName"] = swift_tenant;
  }
  complete_headers(request);
  const HTTPConnectionResponse response = request_token(request);
  if (!response.ok) return failure_of(response);
  const Json reply = required_json(response);
  const Json& access = json_member(reply, "access");
  if (access.is_null()) return refused();

  const std::string storage_url = object_store_in(access, swift_region);
  set_credential(&Credentials::swift_auth_token, required_text(json_member(access, "token"), "id"));
  set_credential(&Credentials::swift_storage_url, storage_url);
  note_new_token();
  if (!storage_url.empty()) return SUCCESS;
  print_error("The account has no object store in the region ", swift_region);
  return refused();
}

ConnectionResult HTTPConnection::ensure_authorization_hubic() {
  if (credential(&Credentials::token_valid)) return SUCCESS;
  // The sign-in was refused: trying again would only have the host ask its user at every operation.
  if (credential(&Credentials::oauth2_access_token) == INVALID) return refused();
  if (const ConnectionResult oauth = ensure_authorization_oauth2(); !oauth.success()) return oauth;

  HTTPConnectionRequest request(api_origin + "/1.0/account/credentials");
  request.headers["Authorization"] = "Bearer " + credential(&Credentials::oauth2_access_token);
  const HTTPConnectionResponse response = request_token(request);
  if (!response.ok) return failure_of(response);
  const Json reply = required_json(response);
  if (!reply.contains("token")) return refused();

  set_credential(&Credentials::swift_auth_token, required_text(reply, "token"));
  set_credential(&Credentials::swift_storage_url, required_text(reply, "endpoint"));
  swift_token_expires_at = now_seconds() + HUBIC_TOKEN_SECONDS;
  note_new_token();
  return SUCCESS;
}

ConnectionResult HTTPConnection::ensure_authorization_b2() {
  if (credential(&Credentials::token_valid)) return SUCCESS;

  HTTPConnectionRequest request(option("tokenUrl", api_origin + "/b2api/v2/b2_authorize_account"));
  // The host passes the id of an application key as "port".
  const std::string login = option("port", http_username) + ":" + http_password;
  request.headers["Authorization"] = "Basic " + encode_base64(login);
  const HTTPConnectionResponse response = request_token(request);
  if (!response.ok) return failure_of(response);
  const Json reply = required_json(response);
  for (const char* name : {"accountId", "apiUrl", "downloadUrl", "authorizationToken"}) {
    required_text(reply, name);
  }

  set_credential(&Credentials::b2_account_info, reply);
  note_new_token();
  return SUCCESS;
}

void HTTPConnection::note_new_token() {
  std::lock_guard lock(credentials_mutex_);
  ++credentials_.token_number;
  credentials_.token_valid = true;
}

// The number of the token that the request would carry; 0 when that is none we can renew.
int HTTPConnection::renewable_token(const HTTPConnectionRequest& request) const {
  if (!gets_credentials(request) || request.headers.contains("Authorization")) return 0;
  return credential(&Credentials::token_number);
}

// After a 401, which is how these tokens expire. Says whether another try would carry a new token.
// The number keeps requests that were refused together from fetching one each.
bool HTTPConnection::give_up_token(int number) {
  std::lock_guard lock(credentials_mutex_);
  if (number == credentials_.token_number) credentials_.token_valid = false;
  return number != 0;
}
