#include "support/cloud_drives/clouddrive_stand_in.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/time_format.h"

namespace {

constexpr char TOKEN_PATH[] = "/auth/o2/token";

nlohmann::json node_of(const Item& item) {
  nlohmann::json node = {{"id", item.id},
                         {"name", item.name},
                         {"kind", item.is_folder ? "FOLDER" : "FILE"},
                         {"modifiedDate", iso8601_time_t(item.mtime)}};
  if (!item.is_folder) node["contentProperties"]["size"] = item.content.size();
  if (item.facts.contains("properties")) {
    node["properties"] = nlohmann::json::parse(item.facts.at("properties"));
  }
  return node;
}

}  // namespace

CloudDriveStandIn::CloudDriveStandIn() : DriveStandIn(TOKEN_PATH, ItemTree("top", "node")) {
  items()->ignores_case = true;
}

Options CloudDriveStandIn::options() const {
  return {{"type", "clouddrive"}, {"tokenUrl", url() + TOKEN_PATH}, {"apiUrl", url()}};
}

void CloudDriveStandIn::serve(const Request& request, Response& response) {
  if (is_call(request, "GET", "/drive/v1/account/endpoint")) {
    // Like the service's, on hosts other than that of the interface.
    reply_json(response,
               {{"metadataUrl", elsewhere() + "/meta/"}, {"contentUrl", elsewhere() + "/data/"}});
  } else if (request.target == "/meta//nodes?filters=isRoot:true") {
    reply_json(response, {{"count", 1}, {"data", Json::array({node_of(items_.root())})}});
  } else if (is_call(request, "GET", "/meta/account/quota")) {
    reply_json(response, {{"quota", quota.load()}, {"available", int64_t(quota - used)}});
  } else if (is_call(request, "POST", "/meta/nodes")) {
    create(Json::parse(request.body), request, response);
  } else if (is_call(request, "POST", "/data/nodes")) {
    create(Json::parse(form_field(request, "metadata")), request, response);
  } else if (Item* node = items_.find(Connection::split(request.path, '/').at(3))) {
    serve_node(*node, request, response);
  }
}

void CloudDriveStandIn::serve_node(Item& node, const Request& request, Response& response) {
  if (is_call(request, "PATCH", "/meta/nodes/*")) {
    patch(node, Json::parse(request.body), response);
  } else if (is_call(request, "PUT", "/meta/trash/*")) {
    reply_json(response, node_of(node));
    items_.remove(node);
  } else if (node.is_folder) {
    if (is_call(request, "GET", "/meta/nodes/*/children")) list_children(node, request, response);
  } else if (is_call(request, "GET", "/data/nodes/*/content")) {
    reply_content(request, response, node.content);
  } else if (is_call(request, "PUT", "/data/nodes/*/content")) {
    store_content(node, request, response);
  }
}

void CloudDriveStandIn::list_children(const Item& folder, const Request& request,
                                      Response& response) {
  Json nodes = Json::array();
  for (const Item* child : items_.children(folder.id)) nodes.push_back(node_of(*child));
  const bool is_first = !request.has_param("startToken");
  const Page page =
      page_of(nodes, is_first ? 0 : std::stoul(request.get_param_value("startToken")));
  Json reply = {{"count", nodes.size()}, {"data", page.records}};
  if (page.next) reply["nextToken"] = concat(*page.next);
  reply_json(response, reply);
}

bool CloudDriveStandIn::refuses_place(const Item* node, const std::string& parent_id,
                                      const std::string& name, Response& response) {
  const Item* parent = items_.find(parent_id);
  if (!parent || !parent->is_folder || (node && items_.is_inside(*parent, *node))) {
    throw std::invalid_argument("No such parent");
  }
  const Item* namesake = items_.child(parent_id, name);
  if (!namesake || namesake == node) return false;
  reply_json(response, {{"code", "NAME_ALREADY_EXISTS"}}, 409);
  return true;
}

void CloudDriveStandIn::create(const Json& metadata, const Request& request, Response& response) {
  const std::string parent_id = metadata.at("parents").at(0);
  const std::string name = metadata.at("name");
  if (refuses_place(nullptr, parent_id, name, response)) return;
  if (metadata.at("kind") == "FOLDER") {
    reply_json(response, node_of(items_.add_folder(parent_id, name, now_seconds())));
  } else {
    store_content(items_.add_file(parent_id, name, ""), request, response);
  }
  response.status = 201;
}

void CloudDriveStandIn::store_content(Item& file, const Request& request, Response& response) {
  file.write(form_field(request, "content"), now_seconds());
  file.facts["properties"] = Json::parse(form_field(request, "metadata"))["properties"].dump();
  reply_json(response, node_of(file));
}

void CloudDriveStandIn::patch(Item& node, const Json& changes, Response& response) {
  const std::string name = changes.value("name", node.name);
  const std::string parent_id = changes.value("parents", Json::array({node.parent_id})).at(0);
  if (refuses_place(&node, parent_id, name, response)) return;
  node.name = name;
  node.parent_id = parent_id;
  reply_json(response, node_of(node));
}
