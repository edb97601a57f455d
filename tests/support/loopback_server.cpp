#include "support/loopback_server.h"

#include <httplib.h>

#include "core/log.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace {

// The library answers a Range itself and takes form bodies apart; our handlers do both themselves.
constexpr char KEPT_CONTENT_TYPE[] = "Kept-Content-Type";

void rename_header(httplib::Request& request, const char* from, const char* to) {
  if (!request.has_header(from)) return;
  request.headers.emplace(to, request.get_header_value(from));
  request.headers.erase(from);
}

// The library waits for each connection to end by itself, which a pooled one never does.
void cut_connections(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      shutdown(fd, SHUT_RDWR);
    }
  }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, std::string certificate, std::string key)
    : handler_(std::move(handler)),
      certificate_(std::move(certificate)),
      key_(std::move(key)),
      port_(free_port()) {
  start();
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::url() const {
  return concat(certificate_.empty() ? "http" : "https", "://127.0.0.1:", port_);
}

std::vector<httplib::Request> LoopbackServer::requests() const {
  std::lock_guard lock(requests_mutex_);
  return requests_;
}

void LoopbackServer::serve(const httplib::Request& received, httplib::Response& response) {
  httplib::Request request = received;
  rename_header(request, KEPT_CONTENT_TYPE, "Content-Type");
  {
    std::lock_guard lock(requests_mutex_);
    requests_.push_back(request);
  }
  handler_(request, response);
}

void LoopbackServer::start() {
  server_ = certificate_.empty()
                ? std::make_unique<httplib::Server>()
                : std::make_unique<httplib::SSLServer>(certificate_.c_str(), key_.c_str());
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_tcp_nodelay(true).set_keep_alive_max_count(10'000).set_read_timeout(60);
  server_->set_pre_routing_handler([](const httplib::Request& received, httplib::Response&) {
    auto& request = const_cast<httplib::Request&>(received);
    request.ranges.clear();
    rename_header(request, "Content-Type", KEPT_CONTENT_TYPE);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto handler = std::bind_front(&LoopbackServer::serve, this);
  const httplib::Server::Handler any = handler;
  constexpr char ANY_PATH[] = "[\\s\\S]*";
  server_->Get(ANY_PATH, any).Post(ANY_PATH, any).Put(ANY_PATH, any);
  server_->Patch(ANY_PATH, any).Delete(ANY_PATH, any);

  if (!server_->bind_to_port("127.0.0.1", port_)) throw std::runtime_error("Can't bind " + url());
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!eventually([this] { return server_->is_running(); })) throw std::runtime_error("No server");
}

void LoopbackServer::stop() {
  if (!server_) return;
  server_->stop();
  cut_connections(port_);
  thread_.join();
  server_.reset();
}
