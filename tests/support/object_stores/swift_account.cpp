#include "support/object_stores/swift_account.h"

#include <httplib.h>

#include "core/log.h"
#include "core/text.h"
#include "http/json.h"

namespace {

constexpr char TENANT[] = "the-tenant";
constexpr char REGION[] = "north";
constexpr char ACCESS_TOKEN[] = "the-access-token";

bool holds_credentials(const httplib::Request& request) {
  Json wanted = {{"username", SwiftServer::USER}};
  if (contains(request.path, "rackspacecloud.com")) {
    wanted["apiKey"] = SwiftServer::KEY;
    wanted = {{"RAX-KSKEY:apiKeyCredentials", wanted}};
  } else {
    wanted["password"] = SwiftServer::KEY;
    wanted = {{"passwordCredentials", wanted}, {"tenantName", TENANT}};
  }
  return parse_json(request.body) == Json{{"auth", wanted}};
}

Json keystone_access(const std::string& storage_url, const std::string& token) {
  const Json endpoints = {{{"region", REGION}, {"publicURL", storage_url}},
                          {{"region", "south"}, {"publicURL", storage_url + "_elsewhere"}}};
  const Json service = {{"type", "object-store"}, {"endpoints", endpoints}};
  return {{"access", {{"token", {{"id", token}}}, {"serviceCatalog", Json::array({service})}}}};
}

}  // namespace

LoopbackServer::Handler swift_identity(const std::string& storage_url, const std::string& token) {
  return [=](const httplib::Request& request, httplib::Response& response) {
    Json reply = {{"error", "refused"}};
    if (request.path.ends_with("/v2.0/tokens") && holds_credentials(request)) {
      reply = keystone_access(storage_url, token);
    } else if (request.path == "/oauth/token/" &&
               contains(request.body, concat("refresh_token=", SwiftServer::KEY))) {
      reply = {{"access_token", ACCESS_TOKEN}, {"expires_in", 3600}};
    } else if (request.path == "/1.0/account/credentials" &&
               request.get_header_value("Authorization") == concat("Bearer ", ACCESS_TOKEN)) {
      reply = {{"token", token}, {"endpoint", storage_url}};
    }
    response.status = reply.contains("error") ? 401 : 200;
    response.set_content(reply.dump(), "application/json");
  };
}

Options swift_options(const LoopbackServer& identity) {
  return {{"type", "swift"},
          {"host", identity.url() + "/v2.0"},
          {"username", SwiftServer::USER},
          {"tenant", TENANT},
          {"region", REGION}};
}

SwiftAccount::SwiftAccount() : identity_(swift_identity(swift.storage_url(), swift.token())) {}

Options SwiftAccount::options() const { return swift_options(identity_); }

Options SwiftAccount::hubic_options() const {
  return {{"type", "hubic"},
          {"tokenUrl", identity_.url() + "/oauth/token/"},
          {"apiUrl", identity_.url()}};
}

std::string SwiftAccount::content_type(const std::string& path) const {
  httplib::Client client(swift.url());
  client.set_url_encode(false);
  client.set_read_timeout(120);
  const std::string address = swift.storage_url() + quote_uri(folder() + path);
  const httplib::Result reply =
      client.Head(address.substr(swift.url().size()), {{"X-Auth-Token", swift.token()}});
  if (!reply || reply->status != 200) throw std::runtime_error("Swift has no " + path);
  return reply->get_header_value("Content-Type");
}

Tree SwiftAccount::tree() {
  Tree tree;
  for (const auto& [path, content] : swift.objects(container_)) {
    const bool is_marker = content.empty() && content_type(path) == "application/directory";
    tree[is_marker ? path + "/" : path] = content;
  }
  return tree;
}
