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
// only flows use. `credentials_mutex_` guards `credentials_` and `downloads_mutex` guards
// `downloads`; both are leaf locks, never held across a transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/connection.h"
#include "http/http_request.h"
#include "http/service_settings.h"

class CurlTransfer;
class HTTPDownloadHandle;
class TransferThreads;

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

struct S3Keys {
  std::string access_key;
  std::string secret_key;
};

class HTTPConnection : public Connection {
 public:
  HTTPConnection();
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

  // Authorises, sends the request and waits for the reply. Every failure is a status. The only
  // repeat is one with a new token, after a 401 to a Keystone, hubiC or B2 token.
  HTTPConnectionResponse perform(const HTTPConnectionRequest& request) { return _perform(request); }

  // For an operation that needs what the authorisation yields before it can build its request.
  // Never throws: NETWORK_ERROR when the token service gave no answer, else `unauthorized()`.
  ConnectionResult authorize();

  // For `finish_setup`: fills the OAuth 2 fields and the two origins. The options "tokenUrl",
  // "apiUrl", "contentUrl", "clientId" and "clientSecret" take the place of the defaults.
  void apply_settings(const ServiceSettings& defaults);
  // For `finish_setup`: `mountpoint` from the option "remotePath", with "/" in front and none
  // behind.
  void set_mountpoint_from_options();
  std::string prepend_mountpoint(const std::string& path) const;

  // Empty or null until `authorize` has succeeded.
  std::string swift_storage_url() const;
  Json b2_account_info() const;

  S3Keys s3_keys() const;
  void set_s3_keys(S3Keys keys);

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
  std::string ftp_encryption;  // "ENC_REQ", "ENC_WANT" or anything else for none

  std::string swift_username;
  std::string swift_api_key;
  std::string swift_tenant;
  std::string swift_auth_url;
  std::string swift_region;

  // How long a server may stay silent. Copying a large object keeps it so for a while.
  std::chrono::seconds stall_limit{120};

 private:
  // What the flows replace while other threads send requests.
  struct Credentials {
    std::string oauth2_access_token;
    std::string swift_auth_token;
    std::string swift_storage_url;
    Json b2_account_info;
    S3Keys s3;
  };
  struct Download;

  HTTPConnectionResponse _perform(HTTPConnectionRequest request, bool ensure_auth = true);

  mutable std::mutex credentials_mutex_;
  Credentials credentials_;

  std::recursive_mutex authorization_mutex;

  std::mutex downloads_mutex;
  std::map<std::string, std::shared_ptr<Download>> downloads;
};
