// One request on a libcurl handle. The handle comes from a process-wide pool and goes back to it,
// with its open connections, so that the next request needs no new one.
//
// A transfer is used by one thread at a time and refers to nothing of the connection that made it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_request.h"

class FTPRunner;
class HTTPDownloadHandle;

// A status above this is no success, be it of HTTP or of FTP.
inline constexpr int HIGHEST_OK_STATUS = 250;

// Of a reply that is read into memory, a listing, a JSON answer or an error page. A larger one
// fails its request, rather than the process for want of memory.
inline constexpr size_t LARGEST_REPLY_IN_MEMORY = 64 << 20;

// What the account, rather than the request, decides.
struct TransferSettings {
  struct Login {
    unsigned long schemes;  // CURLAUTH_ bits
    std::string username;
    std::string password;
  };

  bool ftp = false;  // only the account's own protocols are spoken, whatever an address says
  curl_usessl ftp_encryption = CURLUSESSL_NONE;
  std::string ca_file;
  std::chrono::seconds stall_limit{};
  std::optional<Login> login;
  bool trace = false;
};

class CurlTransfer {
 public:
  // The request is sent as it is, so it must have all its headers.
  CurlTransfer(HTTPConnectionRequest request, TransferSettings settings);

  // Once only. Throws when libcurl can't be set up.
  HTTPConnectionResponse run();
  // The reply's body goes to `download`, from its start offset on. `awaited`: its reader waits for
  // the end of the transfer, so it ends when the reader would give up on it.
  HTTPConnectionResponse run(HTTPDownloadHandle& download, bool awaited = false);

  const HTTPConnectionRequest& request() const { return request_; }
  // The first "WWW-Authenticate" value, also of a reply that libcurl answered by itself.
  const std::string& challenge() const { return challenge_; }
  // Why libcurl failed, in words.
  std::string failure_reason() const { return error_text_; }

 private:
  using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

  template <typename Value>
  void set(CURLoption option, Value value);
  bool is_sendable() const;
  void set_connection_options();
  void set_method_and_body();
  void set_headers();
  void set_callbacks();
  // The server and login whose control connections this transfer may use.
  std::string ftp_server() const;
  bool is_ftp_listing() const;
  void leave_listed_folder();
  int status_of_failure() const;
  void take_file_facts();
  int reply_code() const;
  std::optional<int64_t> surplus_of_reply() const;
  std::string version_of_reply() const;

  size_t WriteHeaderCallback(std::string_view line);
  size_t WriteStringCallback(std::string_view bytes);
  size_t WriteStreamCallback(std::string_view bytes);
  size_t ReadStreamCallback(char* buffer, size_t count);
  void abort_body();
  int ReadStreamSeekCallback(curl_off_t offset, int origin);
  int ProgressCallback(curl_off_t to_receive, curl_off_t received);

  const HTTPConnectionRequest request_;
  const TransferSettings settings_;
  HTTPUploadHandle* const upload_;
  HTTPDownloadHandle* download_ = nullptr;
  bool awaited_ = false;

  // Both are borrowed while `run` lasts.
  CURL* curl_ = nullptr;
  FTPRunner* ftp_ = nullptr;
  List header_lines_{nullptr, curl_slist_free_all};
  List ftp_commands_{nullptr, curl_slist_free_all};
  char error_text_[CURL_ERROR_SIZE] = "";

  HTTPConnectionResponse response_;
  std::string challenge_;
  int64_t body_bytes_sent_ = 0;
  bool body_complete_ = false;
  bool body_aborted_ = false;
  bool reply_too_large_ = false;
  // The bytes that a download's reply still holds before the wanted one.
  std::optional<int64_t> surplus_;
};
