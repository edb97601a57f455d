// An HTTP server on 127.0.0.1 inside the test: the base of scripted servers and stand-ins.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

class LoopbackServer {
 public:
  // Gets every request whose body arrived whole, with that body as it was sent.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Speaks TLS when it is given the files of a certificate and its key.
  explicit LoopbackServer(Handler handler, std::string certificate = "", std::string key = "");
  ~LoopbackServer();

  int port() const { return port_; }
  // Without a final "/".
  std::string url() const;
  std::vector<httplib::Request> requests() const;

  // An outage, and its end on the same port.
  void stop();
  void start();

 private:
  void serve(const httplib::Request& request, httplib::Response& response);

  const Handler handler_;
  const std::string certificate_;
  const std::string key_;
  const int port_;
  mutable std::mutex requests_mutex_;
  std::vector<httplib::Request> requests_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};
