// Runs FTP transfers in place of `curl_easy_perform`, around three faults of libcurl 7.88:
//  - While it sets up a data connection it may wait on the wrong socket, for up to a second.
//  - It closes an upload's data connection with the server's TLS 1.3 session tickets unread. That
//    resets the connection, and the end of the file is lost.
//  - Without those tickets the next data connection can't resume the session, as many servers
//    demand. So TLS 1.3 is spoken only with a server that has nothing else.
// It keeps the control connections between transfers, and is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "core/clock.h"

class FTPRunner {
 public:
  CURLcode perform(CURL* curl);

  // Says that no more of an upload will be sent: the data connection is then kept until the
  // server ends it, at most for `limit`.
  void await_server_close(Milliseconds limit) { close_limit_ = limit; }

 private:
  static int close_socket(void* runner, curl_socket_t socket);
  CURLcode attempt(CURL* curl, bool allow_tls13);
  CURLcode run_until_done();

  bool needs_tls13_ = false;
  std::optional<Milliseconds> close_limit_;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, curl_multi_cleanup};
};
