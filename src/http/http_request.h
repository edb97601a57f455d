// One exchange with a server: what a back-end asks, and what came back. Both are plain values that
// one thread uses at a time; `HTTPConnection::perform` turns the one into the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection_result.h"
#include "http/json.h"
#include "http/upload_handle.h"

// Stands in for the status of a request that we did not send, or broke off, ourselves: a line end
// in a header, a text that is not UTF-8, a cache file that can't be read, a cancelled upload.
// Unlike STATUS_TRANSFER_FAILED it is no outage, so it is not repeated for ever.
inline constexpr int STATUS_UNSENDABLE = 601;

// Stands in for an FTP server's transient reply (4xx), which means what HTTP's 503 does: not now.
inline constexpr int STATUS_FTP_BUSY = 503;

inline constexpr char MULTIPART_BOUNDARY[] = "====oxElljppZlBobvnEfj2gAWIxbpAjeux3Zklq";

// A request may be copied, and performed more than once; each time its body starts afresh.
struct HTTPConnectionRequest {
  using Fields = std::map<std::string, std::string>;

  HTTPConnectionRequest() = default;
  explicit HTTPConnectionRequest(std::string url, Fields query = {})
      : url(std::move(url)), query(std::move(query)) {}

  // The whole file as the body, without a length ("chunked"), so it may still be growing.
  void attach_file(const UploadSource& source);
  // The whole file with its length. Waits for the writer of a growing file.
  void attach_whole_file(const UploadSource& source);
  // Up to `limit` bytes from `offset`. Waits until they are there or the file is complete, and
  // leaves their count in `content_length`. Streamed bytes before `offset` are given up.
  void attach_part(const UploadSource& source, uint64_t offset, uint64_t limit);
  // Gives a whole-file body its length, prefix and suffix included. Waits for the writer.
  void announce_length();

  std::string url;  // escaped by the back-end, but for "#"
  Fields query;     // the engine escapes the values; an empty one leaves its key alone
  Fields headers;
  std::string content_type;
  int64_t content_length = -1;  // of `upload_handle`'s body; -1 for unknown
  std::string method = "GET";   // any HTTP method, or "FTP"

  // The body is the first of these that is set. A "GET" with a text goes out as a POST.
  Json json_body;
  std::string body;
  std::shared_ptr<HTTPUploadHandle> upload_handle;

  // Sent in place of libcurl's own listing command.
  std::string ftp_command;
  // Sent after a transfer that succeeded, an upload too.
  std::vector<std::string> ftp_postquote;
  // Transfers nothing, for a request that is only there for its `ftp_postquote`.
  bool ftp_commands_only = false;
  // Transfers nothing, and asks for the time and size of the file at `url` (MDTM and SIZE).
  bool ftp_file_facts = false;

  // The address authorises whoever holds it, so logs show only its scheme and host.
  bool secret_url = false;
  // The reply may hold or repeat a secret, so logs leave it out.
  bool secret_reply = false;
  // False for a request that carries its own authority, such as an address that authorises
  // whoever holds it: the account's credentials then stay off it.
  bool send_credentials = true;
  // Somebody waits for the answer; OneDrive's business accounts tell their service so.
  bool interactive = false;
  // The server answers only when it has copied a file, which may take longer than a stall.
  bool slow_reply = false;
  // Set when the request can't be completed; performing it then gives STATUS_UNSENDABLE.
  bool unsendable = false;
};

struct IgnoringCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct HTTPConnectionResponse {
  // The value of a reply header, in whatever letter case its name came; empty when it is missing.
  std::string header(std::string_view name) const;
  // Where a reply of 301 to 307 points; else empty. Redirects are never followed by themselves.
  std::string redirect_location() const;
  // The body as JSON; null when it is none.
  Json json() const { return parse_json(body); }
  // No answer came, or the service asks for a pause or is in trouble: neither the request nor its
  // credentials were judged. A request that could not be sent is no such case: it never will be.
  bool judged_nothing() const;
  // The pause that "Retry-After" asks for, in seconds or as a date; zero when there is none.
  std::chrono::seconds retry_after() const;

  // The HTTP status or the last FTP reply code; 401 when the account has no credentials;
  // STATUS_FTP_BUSY, STATUS_TRANSFER_FAILED or STATUS_UNSENDABLE when the transfer was not
  // completed.
  int status = 200;
  // The transfer was completed, with a status of 250 or lower.
  bool ok = false;
  std::string body;
  // Of the final reply; the first occurrence of a name wins.
  std::map<std::string, std::string, IgnoringCase> headers;

  // The server's last code, or 0, and libcurl's verdict.
  int reply_code = 0;
  int curl_code = 0;
  // An FTP server said no. To libcurl that is a failed transfer, so `status` shows an outage.
  bool ftp_refused = false;
  // For `ftp_file_facts`: the file's time, in seconds since 1970, and its size; -1 for each that
  // the server did not tell.
  int64_t file_time = -1;
  int64_t file_size = -1;
  // The upload failed, and its cancel flag is set.
  bool cancelled = false;
};

// SUCCESS exactly when the response is ok; else CANCELLED, or the failure its status stands for,
// with the pause that a busy service asked for.
ConnectionResult result_of(const HTTPConnectionResponse& response);
// RATE_LIMITED, with the pause that the response asks for: for a service that says that it is busy
// in a reply of its own.
ConnectionResult busy_result(const HTTPConnectionResponse& response);

// An address fit for a log: without a password and, when it is `secret`, without path and query.
std::string loggable_url(const std::string& url, bool secret);

// The scheme, host and port that an address leads to, in lower case and with the port always
// given ("https://example.com:443"). Empty when it names no host.
std::string url_origin(const std::string& url);
