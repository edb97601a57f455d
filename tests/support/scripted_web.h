// For tests of the transport itself: a back-end with no service of its own, and a server whose
// answers each test scripts.
#pragma once

#include <gmock/gmock.h>
#include <httplib.h>

#include <future>
#include <memory>
#include <thread>

#include "http/http_connection.h"
#include "support/loopback_server.h"
#include "support/test_clock.h"
#include "support/test_host.h"

// Downloads a path from `base_url`, and opens up what a back-end sets and calls.
struct PlainWebConnection : HTTPConnection {
  using HTTPConnection::apply_settings, HTTPConnection::authorization_type,
      HTTPConnection::authorize, HTTPConnection::b2_account_info, HTTPConnection::base_url,
      HTTPConnection::ftp_encryption, HTTPConnection::http_password, HTTPConnection::http_username,
      HTTPConnection::oauth2_resource, HTTPConnection::perform, HTTPConnection::prepend_mountpoint,
      HTTPConnection::set_mountpoint_from_options, HTTPConnection::stall_limit,
      HTTPConnection::swift_api_key, HTTPConnection::swift_auth_url, HTTPConnection::swift_region,
      HTTPConnection::swift_storage_url, HTTPConnection::swift_tenant,
      HTTPConnection::swift_username;

  PlainWebConnection() { authorization_type = AUTH_HTTP_ANY; }

  ConnectionResult download_request(const std::string& path, const std::string&,
                                    HTTPConnectionRequest& request) override {
    request.url = base_url + path;
    return SUCCESS;
  }

  Usage usage() override {
    ++usage_calls;
    return HTTPConnection::usage();
  }

  using Text = const std::string&;
  ConnectionResult listdir(Text, Text, std::vector<RepoObject>&) override { return {}; }
  ConnectionResult mkdir(Text, Text, int64_t) override { return {}; }
  ConnectionResult upload(Text, Text, Text, std::shared_ptr<CacheFD>, CancelFlag*) override {
    return {};
  }
  ConnectionResult rename(Text, Text, Text, Text, Text, bool) override { return {}; }
  ConnectionResult unlink(Text, Text, bool) override { return {}; }

  std::atomic<int> usage_calls = 0;
};

class ScriptedWeb : public testing::Test {
 protected:
  using Request = httplib::Request;
  using Response = httplib::Response;

  ScriptedWeb() { connection.base_url = server.url(); }
  ~ScriptedWeb() override { release(); }

  void script(LoopbackServer::Handler handler) {
    std::lock_guard lock(script_mutex_);
    script_ = std::move(handler);
  }
  void answer_with(int status, const std::string& body = "") {
    script([=](const Request&, Response& response) {
      response.status = status;
      response.body = body;
    });
  }

  // Sends `content` whole, whatever range was asked for, as servers do that ignore Range, at
  // `bytes_per_second` of the test's clock.
  void serve_whole_slowly(std::string content, int64_t bytes_per_second) {
    constexpr size_t PIECE = 65'536;
    const auto shared = std::make_shared<const std::string>(std::move(content));
    script([=, this](const Request&, Response& response) {
      response.set_content_provider(
          shared->size(), "application/octet-stream",
          [=, this](size_t offset, size_t, httplib::DataSink& sink) {
            const size_t piece = std::min(PIECE, shared->size() - offset);
            clock.advance(Milliseconds(static_cast<int64_t>(piece) * 1000 / bytes_per_second));
            // Gives the reader the time to see the bytes before the clock moves on.
            std::this_thread::sleep_for(1ms);
            return sink.write(shared->data() + offset, piece);
          });
    });
  }

  // A handler calls `stall` to stay silent until `release`, or until the test is over.
  void stall() { std::shared_future(released_).wait(); }
  void release() {
    std::call_once(releasing_, [this] { release_.set_value(); });
  }

  HTTPConnectionRequest request_for(const std::string& path, const std::string& method = "GET") {
    HTTPConnectionRequest request(server.url() + path);
    request.method = method;
    return request;
  }
  HTTPConnectionResponse get(const std::string& path = "/") {
    return connection.perform(request_for(path));
  }
  Request last_request() const { return server.requests().back(); }
  // That header of every request so far.
  std::vector<std::string> sent(const char* header) const {
    std::vector<std::string> values;
    for (const Request& request : server.requests()) {
      values.push_back(request.get_header_value(header));
    }
    return values;
  }

 private:
  std::mutex script_mutex_;
  LoopbackServer::Handler script_ = [](const Request&, Response&) {};
  std::once_flag releasing_;
  std::promise<void> release_;
  const std::shared_future<void> released_ = release_.get_future();

 protected:
  TestClock clock;
  TestHost host;
  LoopbackServer server{[this](const Request& request, Response& response) {
    std::unique_lock lock(script_mutex_);
    const LoopbackServer::Handler handler = script_;
    lock.unlock();
    handler(request, response);
  }};
  PlainWebConnection connection;
};
