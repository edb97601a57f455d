#include "http/ftp_runner.h"

#include <algorithm>
#include <utility>

#include "platform/tcp_client.h"

namespace {

constexpr int LONGEST_WAIT_MS = 1000;

}  // namespace

CURLcode FTPRunner::perform(CURL* curl, const std::string& server) {
  if (server != server_) {
    // Closes the other server's connections while no transfer is there to take their replies.
    multi_.reset();
    server_ = server;
    needs_tls13_ = false;
  }
  const CURLcode first = attempt(curl, needs_tls13_);
  // A handshake fails before any byte of a file has moved, so the transfer can start afresh.
  const bool try_tls13 = first == CURLE_SSL_CONNECT_ERROR && !needs_tls13_;
  const CURLcode result = try_tls13 ? attempt(curl, true) : first;
  needs_tls13_ = (needs_tls13_ || try_tls13) && result == CURLE_OK;
  return result;
}

CURLcode FTPRunner::attempt(CURL* curl, bool allow_tls13) {
  if (!multi_) multi_.reset(curl_multi_init());
  const long newest = allow_tls13 ? CURL_SSLVERSION_MAX_DEFAULT : CURL_SSLVERSION_MAX_TLSv1_2;
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2} | newest);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
  if (curl_multi_add_handle(multi_.get(), curl) != CURLM_OK) return CURLE_FAILED_INIT;
  const CURLcode result = run_until_done();
  close_limit_.reset();
  curl_multi_remove_handle(multi_.get(), curl);
  return result;
}

CURLcode FTPRunner::run_until_done() {
  // The waits grow with the silence: one on the wrong socket is short, and a stall costs little.
  for (int wait_ms = 1;;) {
    int count = 0;
    if (curl_multi_perform(multi_.get(), &count) != CURLM_OK) return CURLE_FAILED_INIT;
    if (const CURLMsg* done = curl_multi_info_read(multi_.get(), &count)) return done->data.result;
    int ready = 0;
    if (curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, &ready) != CURLM_OK) {
      return CURLE_FAILED_INIT;
    }
    wait_ms = ready ? 1 : std::min(wait_ms + 1 + wait_ms / 4, LONGEST_WAIT_MS);
  }
}

int FTPRunner::close_socket(void* runner, curl_socket_t socket) {
  const Descriptor closing(socket);
  const auto limit = std::exchange(static_cast<FTPRunner*>(runner)->close_limit_, std::nullopt);
  if (limit) platform::finish_sending(closing, *limit);
  return 0;
}
