#include "support/object_stores/swift_server.h"

#include <httplib.h>
#include <pwd.h>

#include "core/connection.h"
#include "core/log.h"
#include "core/text.h"

namespace {

constexpr char ACCOUNT_PATH[] = "/v1/AUTH_test";
constexpr auto PATIENCE = std::chrono::seconds(120);

// So that a test program that crashes leaves no server behind.
Arguments ending_with_us(Arguments command) {
  command.insert(command.begin(), {"setpriv", "--pdeathsig", "KILL"});
  return command;
}

// Debian's modules belong to its own Python, which need not be the one on the PATH.
Arguments script(const std::string& verb, const TempFolder& folder, const std::string& argument) {
  constexpr char SCRIPT[] = SUPPORT_FOLDER "/object_stores/swift_server.py";
  return {"/usr/bin/python3", "-IB", SCRIPT, verb, folder.path(), argument};
}

httplib::Response exchange(int port, httplib::Request& request) {
  httplib::Client client("127.0.0.1", port);
  client.set_url_encode(false);
  client.set_read_timeout(PATIENCE);
  const httplib::Result result = client.send(request);
  if (result && result->status < 300) return *result;
  throw std::runtime_error(concat("Swift answered ", request.method, " ", request.path, " with ",
                                  result ? result->status : 0));
}

}  // namespace

SwiftServer& SwiftServer::shared() {
  static SwiftServer server;
  return server;
}

SwiftServer::SwiftServer() {
  const std::pair<std::string, int> storage[] = {{"memcached", free_port()},
                                                 {"account", free_port()},
                                                 {"container", free_port()},
                                                 {"object", free_port()}};
  Arguments configure = script("configure", folder_, concat(PAGE_SIZE));
  configure.push_back(concat("proxy=", port_));
  for (const auto& [name, port] : storage) configure.push_back(concat(name, "=", port));
  run_program(configure);

  for (const auto& [name, port] : storage) {
    const Arguments memcached = {"memcached",
                                 "-l",
                                 "127.0.0.1",
                                 "-U",
                                 "0",
                                 "-t",
                                 "1",
                                 "-p",
                                 concat(port),
                                 "-u",
                                 getpwuid(geteuid())->pw_name};
    storage_.emplace_back(name == "memcached" ? ending_with_us(memcached) : server_command(name));
  }
  proxy_.emplace(server_command("proxy"));
  // The proxy is asked last: it would shun a server that is not up yet.
  auto process = storage_.begin();
  for (const auto& [name, port] : storage) process++->wait_for_port(port);
  start();
  sign_in();
}

Arguments SwiftServer::server_command(const std::string& name) const {
  return ending_with_us(script("run", folder_, name));
}

std::string SwiftServer::url() const { return concat("http://127.0.0.1:", port_); }

std::string SwiftServer::storage_url() const { return url() + ACCOUNT_PATH; }

void SwiftServer::stop() { proxy_.reset(); }

void SwiftServer::start() {
  if (!proxy_) proxy_.emplace(server_command("proxy"));
  proxy_->wait_for_port(port_);
}

void SwiftServer::sign_in() {
  httplib::Request request;
  request.method = "GET";
  request.path = "/auth/v1.0";
  request.headers = {{"X-Auth-User", USER}, {"X-Auth-Key", KEY}};
  token_ = exchange(port_, request).get_header_value("X-Auth-Token");
}

std::string SwiftServer::request(const std::string& method, const std::string& target,
                                 const std::string& body, const Headers& headers) const {
  httplib::Request request;
  request.method = method;
  request.path = ACCOUNT_PATH + target;
  request.headers.insert(headers.begin(), headers.end());
  request.headers.emplace("X-Auth-Token", token_);
  request.body = body;
  return exchange(port_, request).body;
}

void SwiftServer::put(const std::string& path, const std::string& content, const Headers& headers) {
  request("PUT", quote_uri(path), content, headers);
}

std::string SwiftServer::get(const std::string& path) const {
  return request("GET", quote_uri(path));
}

std::string SwiftServer::make_container(const Headers& headers) {
  const std::string name = concat("container-", ++containers_made_);
  put("/" + name, "", headers);
  return name;
}

Tree SwiftServer::objects(const std::string& container) const {
  Tree tree;
  for (std::string last;;) {
    const std::string page =
        request("GET", "/" + percent_encode(container) + "?marker=" + percent_encode(last));
    if (page.empty()) return tree;
    for (const std::string& name : Connection::split(page, '\n')) {
      tree["/" + name] = get("/" + container + "/" + name);
      last = name;
    }
  }
}
