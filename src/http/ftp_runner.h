// Runs FTP transfers in place of `curl_easy_perform`, around four faults of libcurl 7.88:
//  - While it sets up a data connection it may wait on the wrong socket, for up to a second.
//  - It closes an upload's data connection with the server's TLS 1.3 session tickets unread. That
//    resets the connection, and the end of the file is lost.
//  - Without those tickets the next data connection can't resume the session, as many servers
//    demand. So TLS 1.3 is spoken only with a server that has nothing else.
//  - When it keeps more control connections than it may, it ends the oldest with a QUIT on the
//    handle whose transfer just ended, and the QUIT's reply, or none, stands for the transfer's.
//    So the connections kept are all of one server and login, which need no more than one.
// It keeps the control connections between transfers, and is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"

class FTPRunner {
 public:
  // `server` names the server and the login.
  CURLcode perform(CURL* curl, const std::string& server);

  // Says that no more of an upload will be sent: the data connection is then kept until the
  // server ends it, at most for `limit`.
  void await_server_close(Milliseconds limit) { close_limit_ = limit; }

 private:
  static int close_socket(void* runner, curl_socket_t socket);
  CURLcode attempt(CURL* curl, bool allow_tls13);
  CURLcode run_until_done();

  std::string server_;  // whose connections `multi_` keeps, and whom `needs_tls13_` is about
  bool needs_tls13_ = false;
  std::optional<Milliseconds> close_limit_;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, curl_multi_cleanup};
};
