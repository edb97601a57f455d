#include "support/cloud_drives/tidewell_stand_in.h"

#include "core/clock.h"
#include "core/paths.h"

void TidewellStandIn::serve(const Request& request, Response& response) {
  constexpr std::string_view FILES = "/api/v2/files";
  if (!is_within(request.path, FILES)) return;
  const std::string path = request.path.substr(FILES.size());
  if (request.method == "POST" || request.method == "PUT") {
    response.status = write(path, request);
    return;
  }

  const Item* item = items_.at_path(path);
  if (!item) return;
  if (request.method == "DELETE") {
    items_.remove(*item);
    response.status = 204;
  } else if (item->is_folder != (request.get_param_value("verb") == "ls")) {
    response.status = 400;
  } else if (item->is_folder) {
    list(*item, response);
  } else {
    reply_content(request, response, item->content);
  }
}

void TidewellStandIn::list(const Item& folder, Response& response) {
  Json contents = Json::array();
  for (const Item* item : items_.children(folder.id)) {
    contents.push_back({{"name", item->name},
                        {"folder", item->is_folder},
                        {"size", item->content.size()},
                        {"mtime", item->mtime}});
  }
  reply_json(response, {{"contents", contents}});
}

int TidewellStandIn::write(const std::string& path, const Request& request) {
  const Item* parent = items_.at_path(std::string(parent_key(path)));
  if (!parent || !parent->is_folder) return 404;
  const std::string name = basename_from_path(path);
  const Item* namesake = items_.child(parent->id, name);

  const std::string call = request.method + " " + request.get_param_value("op");
  if (call == "PUT move") {
    return move(items_.at_path(request.get_param_value("srcpath")), *parent, name);
  }
  if (call == "POST mkdir") {
    if (namesake) return 409;
    items_.add_folder(parent->id, name, now_seconds());
    return 201;
  }
  if (call != "POST ") return 400;
  if (namesake && namesake->is_folder) return 409;
  const std::string mtime = Json::parse(form_field(request, "attributes")).at("modified_at");
  items_.put(path, form_field(request, "file"), std::stoll(mtime));
  return 201;
}

int TidewellStandIn::move(Item* source, const Item& parent, const std::string& name) {
  if (!source) return 404;
  if (items_.child(parent.id, name) || items_.is_inside(parent, *source)) return 409;
  source->parent_id = parent.id;
  source->name = name;
  return 200;
}
