// The base of every back-end that speaks through libcurl. It obtains and attaches credentials,
// performs requests, and serves reads from one streaming download per path, so that a back-end
// only builds its service's requests and reads its replies:
//
//   HTTPConnectionRequest request(item_url(id));
//   request.method = "PUT";
//   request.attach_whole_file({path, file, cancel});
//   const HTTPConnectionResponse response = perform(request);
//   if (!response.ok) return result_of(response);
//
// The protected fields are written during set-up only, but for the atomic `authorization_type`.
// `authorization_mutex` is held while a flow runs, with its requests and pauses, and guards what
// only flows use. `credentials_mutex_` guards `credentials_` and `token_origins_`, and
// `downloads_mutex` guards `downloads`, their versions and `transfer_threads_`; both are leaf
// locks, never held across a transfer. The readers of one path take turns under its
// `Download::reader_mutex`, before any other lock.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/connection.h"
#include "http/http_request.h"
#include "http/service_settings.h"

class CurlTransfer;
class HTTPDownloadHandle;
struct DownloadBlock;
struct TransferSettings;

enum AuthorizationType : int32_t {
  AUTH_OAUTH2 = 0,
  AUTH_API_VERSION = 1,
  AUTH_SWIFT1 = 3,
  AUTH_SWIFT2 = 4,
  AUTH_HUBIC = 5,
  AUTH_B2 = 6,
  AUTH_S3_V2 = 7,
  AUTH_S3_V4 = 8,
  AUTH_HTTP_BASIC = 9,
  AUTH_HTTP_DIGEST = 10,
  AUTH_HTTP_NTLM = 11,
  AUTH_HTTP_ANY = 12,  // becomes the scheme of the server's first challenge
  AUTH_HTTP_NEGOTIATE = 13,
  AUTH_FTP = 14,
};

// Values of HTTPConnection::ftp_encryption: FTPS, and encrypted commands alone.
inline constexpr char ENCRYPT_ALL[] = "ENC_REQ";
inline constexpr char ENCRYPT_COMMANDS[] = "ENC_WANT";

struct S3Keys {
  std::string s3_access_key;
  std::string s3_secret_key;
};

class HTTPConnection : public Connection {
 public:
  // Ends the running downloads and waits for their threads.
  ~HTTPConnection() override;

  // Runs the flow of `authorization_type`, and throws when that fails three times. The call that
  // connects the account then calls `root_object_id` and `usage`, with no lock held.
  void ensure_authorization() override;

  // A transfer that was refused or broke is dropped, so the next read starts a new one.
  ConnectionResult download(const std::string& path, const std::string& key, char* buffer,
                            int64_t offset, int64_t length, int64_t file_size,
                            int32_t* got) override;
  void close(const std::string& path) override;
  std::string downloaded_version(const std::string& path) override;

  Usage usage() override { return {UNKNOWN_QUOTA, UNKNOWN_QUOTA}; }
  std::string root_object_id() override { return root_id; }
  uint64_t cache_max_filesize() override { return 5'000'000'000; }
  uint64_t cache_max_size() override { return 10'000'000'000; }

  // Percent-encodes all but letters, digits, "-._~" and "/".
  static std::string URLEscapeString(const std::string& text);

 protected:
  static constexpr uint64_t UNKNOWN_QUOTA = 10'000'000'000'000;

  // Fills in the request for a file's content, or says why there is none. Credentials are in place
  // when it is called, and it may perform requests of its own. The range is not its concern.
  virtual ConnectionResult download_request(const std::string& path, const std::string& key,
                                            HTTPConnectionRequest& request) = 0;

  // Authorises, sends the request and waits for the reply. Every failure is a status. It is
  // repeated only with a new token, after a 401 to a refreshed OAuth 2, Keystone, hubiC or B2
  // token, and with more patience, when a `slow_reply` did not come in time.
  HTTPConnectionResponse perform(HTTPConnectionRequest request);

  // As `download`, but a refusal is returned at once rather than after a pause, for a back-end that
  // has another way to the content and tries it next.
  ConnectionResult download_without_pause(const std::string& path, const std::string& key,
                                          char* buffer, int64_t offset, int64_t length,
                                          int64_t file_size, int32_t* got);

  // Performs a request that the service answers with the address of a file's content.
  ConnectionResult find_redirect(const HTTPConnectionRequest& request, std::string& url);

  // For an operation that needs what the authorisation yields before it can build its request.
  // Never throws: NETWORK_ERROR when the token service gave no answer, else `unauthorized()`.
  ConnectionResult authorize();

  // For `finish_setup`: fills the OAuth 2 fields and the two origins. The options "tokenUrl",
  // "apiUrl", "contentUrl", "clientId" and "clientSecret" take the place of the defaults.
  void apply_settings(const ServiceSettings& defaults);
  // The OAuth 2 access token goes only to the origins of `api_origin` and `content_origin`, and to
  // those that a back-end adds here, since a reply may name any host. Other credentials go
  // wherever the back-end sends its requests, which are built from the account's own addresses.
  void add_token_origin(const std::string& url);
  bool is_token_origin(const std::string& url) const;

  // For `finish_setup`: `mountpoint` from the option "remotePath", with "/" in front and none
  // behind.
  void set_mountpoint_from_options();
  std::string prepend_mountpoint(const std::string& path) const;

  // Empty or null until `authorize` has succeeded.
  std::string swift_storage_url() const { return credential(&Credentials::swift_storage_url); }
  Json b2_account_info() const { return credential(&Credentials::b2_account_info); }

  S3Keys s3_keys() const { return credential(&Credentials::s3); }
  void set_s3_keys(S3Keys keys) { set_credential(&Credentials::s3, std::move(keys)); }

  std::atomic<AuthorizationType> authorization_type = AUTH_OAUTH2;
  std::string mountpoint;  // the remote folder that is the volume's root
  // Scheme and host of the service's interface, and of its host for file content.
  std::string api_origin;
  std::string content_origin;

  std::string oauth2_token_url;  // empty: the host supplies the access token itself
  std::string oauth2_client_id;
  std::string oauth2_client_secret;
  std::string oauth2_scope;
  std::string oauth2_resource;

  // The login of the HTTP schemes, of FTP and of B2's account call.
  std::string http_username;
  std::string http_password;
  std::string base_url;
  std::string ftp_encryption;  // ENCRYPT_ALL, ENCRYPT_COMMANDS, or anything else for none

  std::string swift_username;
  std::string swift_api_key;
  std::string swift_tenant;
  std::string swift_auth_url;
  std::string swift_region;

  // How long a server may stay silent, or send less than a trickle.
  std::chrono::seconds stall_limit{60};

 private:
  // What the flows replace while other threads send requests.
  struct Credentials {
    std::string oauth2_access_token;
    std::string swift_auth_token;
    std::string swift_storage_url;
    Json b2_account_info;
    S3Keys s3;
    // Counts the refreshed OAuth 2, Keystone, hubiC or B2 tokens so far, and whether the latest
    // still serves.
    int token_number = 0;
    bool token_valid = false;
  };
  struct Download;
  struct TransferThread {
    std::weak_ptr<HTTPDownloadHandle> download;  // expired once the thread has no more to do
    std::jthread thread;
  };

  // --- The engine ---
  // Virtual so that the fuzzer can stand in for the network.
  virtual HTTPConnectionResponse _perform(HTTPConnectionRequest request,
                                          std::chrono::seconds silence);
  void complete_headers(HTTPConnectionRequest& request) const;
  CurlTransfer make_transfer(HTTPConnectionRequest request, std::chrono::seconds silence) const;
  bool gets_credentials(const HTTPConnectionRequest& request) const;
  void authorize_request(HTTPConnectionRequest& request, TransferSettings& settings) const;
  void narrow_authorization(const std::string& challenge);
  void report_failure(const CurlTransfer& transfer, const HTTPConnectionResponse& response);

  // --- Authorisation ---
  // A flow says whether requests can be sent now, and throws on a reply that it can't read.
  void obtain_credentials(ConnectionResult& result);
  ConnectionResult run_flow_with_retries();
  ConnectionResult run_flow();
  ConnectionResult ensure_authorization_oauth2();
  ConnectionResult ask_for_access_token();
  ConnectionResult refresh_access_token();
  ConnectionResult ensure_authorization_swift2();
  ConnectionResult ensure_authorization_hubic();
  ConnectionResult ensure_authorization_b2();
  void discover_authorization() {}
  HTTPConnectionResponse request_token(HTTPConnectionRequest request);
  // A copy of one of the `credentials_`, and its replacement.
  template <typename Value>
  Value credential(Value Credentials::*field) const {
    std::lock_guard lock(credentials_mutex_);
    return credentials_.*field;
  }
  template <typename Value>
  void set_credential(Value Credentials::*field, std::type_identity_t<Value> value) {
    std::lock_guard lock(credentials_mutex_);
    credentials_.*field = std::move(value);
  }
  void note_new_token();
  int renewable_token(const HTTPConnectionRequest& request) const;
  bool give_up_token(int number);

  // --- Downloads ---
  ConnectionResult read_blocks(const std::string& path, const std::string& key, char* buffer,
                               int64_t offset, int64_t length, int64_t file_size, int32_t* got,
                               bool pause_after_refusal);
  // The block that holds `offset`, of a read that ends at `read_end`.
  ConnectionResult fetch_block(Download& download, const std::string& path, const std::string& key,
                               int64_t offset, int64_t read_end, bool pause_after_refusal,
                               std::shared_ptr<const DownloadBlock>& block);
  ConnectionResult open(Download& download, const std::string& path, const std::string& key,
                        int64_t offset, int64_t end);
  void start_transfer(HTTPConnectionRequest request, std::shared_ptr<HTTPDownloadHandle> handle);
  // `awaited`: on the thread of the reader, who waits for its end.
  void run_download(const HTTPConnectionRequest& request, HTTPDownloadHandle& handle,
                    bool awaited = false);

  mutable std::mutex credentials_mutex_;
  Credentials credentials_;
  std::set<std::string> token_origins_;  // as `url_origin` gives them

  std::recursive_mutex authorization_mutex;
  std::string oauth2_refresh_token;
  int64_t oauth2_expires_at = 0;
  int64_t swift_token_expires_at = 0;  // hubiC's; it is a 401 that has the token renewed

  std::atomic<bool> certificate_failure_reported_ = false;

  std::mutex downloads_mutex;
  std::map<std::string, std::shared_ptr<Download>> downloads;
  std::list<TransferThread> transfer_threads_;
};
