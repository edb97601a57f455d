#include "support/object_stores/gcloud_stand_in.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_format.h"

namespace {

constexpr char TOKEN_PATH[] = "/oauth2/v4/token";
constexpr char PROJECT[] = "the-project";

nlohmann::json resource_of(const Item& item) {
  nlohmann::json resource = {{"kind", item.is_folder ? "storage#bucket" : "storage#object"},
                             {"name", item.name},
                             {"timeCreated", iso8601_time_t(item.mtime)},
                             {"updated", iso8601_time_t(item.mtime + 60)}};
  if (!item.is_folder) resource["size"] = concat(item.content.size());
  return resource;
}

}  // namespace

GCloudStandIn::GCloudStandIn() : DriveStandIn(TOKEN_PATH, ItemTree("project", "item")) {
  items()->make_folders("/bucket");
}

Options GCloudStandIn::options() const {
  return {
      {"type", "gcloud"}, {"host", PROJECT}, {"tokenUrl", url() + TOKEN_PATH}, {"apiUrl", url()}};
}

Tree GCloudStandIn::tree() { return items()->view(folder()); }

void GCloudStandIn::serve(const Request& request, Response& response) {
  // An object's name is one component of the address, so it is split before it is decoded.
  Request raw;
  raw.method = request.method;
  raw.path = request.target.substr(0, request.target.find('?'));
  if (is_call(raw, "GET", "/storage/v1/b")) return list_buckets(request, response);

  std::vector<std::string> names;
  const bool is_insert = is_call(raw, "POST", "/upload/storage/v1/b/*/o", &names);
  const bool is_listing = is_call(raw, "GET", "/storage/v1/b/*/o", &names);
  if (!is_insert && !is_listing && !is_call(raw, raw.method, "/storage/v1/b/*/o/*", &names)) return;
  const Item* bucket = items_.child(items_.root().id, names[0]);
  if (!bucket) return;
  if (is_insert) return insert(*bucket, request, response);
  if (is_listing) return list_objects(*bucket, request, response);
  const Item* object = items_.child(bucket->id, unquote_uri(names[1]));
  if (object) serve_object(*object, request, response);
}

void GCloudStandIn::list_buckets(const Request& request, Response& response) {
  if (request.get_param_value("project") != PROJECT) throw std::invalid_argument("No such project");
  Json buckets = Json::array();
  for (const Item* bucket : items_.children(items_.root().id)) {
    buckets.push_back(resource_of(*bucket));
  }
  reply_page(buckets, request, response);
}

void GCloudStandIn::list_objects(const Item& bucket, const Request& request, Response& response) {
  const std::string prefix = request.get_param_value("prefix");
  const bool folds = request.get_param_value("delimiter") == "/";
  std::map<std::string, Json> by_name;
  for (const Item* object : items_.children(bucket.id)) {
    if (!object->name.starts_with(prefix)) continue;
    const size_t slash = folds ? object->name.find('/', prefix.size()) : std::string::npos;
    if (slash == std::string::npos) {
      by_name[object->name] = resource_of(*object);
    } else {
      const std::string folded = object->name.substr(0, slash + 1);
      by_name[folded] = folded;
    }
  }
  Json values = Json::array();
  for (const auto& [name, value] : by_name) values.push_back(value);
  reply_page(values, request, response);
}

void GCloudStandIn::reply_page(const Json& values, const Request& request,
                               Response& response) const {
  const bool is_first = !request.has_param("pageToken");
  const Page page =
      page_of(values, is_first ? 0 : std::stoul(request.get_param_value("pageToken")));
  Json reply = {{"kind", "storage#objects"}};
  for (const Json& value : page.records) {
    reply[value.is_string() ? "prefixes" : "items"].push_back(value);
  }
  if (page.next) reply["nextPageToken"] = concat(*page.next);
  reply_json(response, reply);
}

void GCloudStandIn::insert(const Item& bucket, const Request& request, Response& response) {
  std::string name = request.get_param_value("name");
  std::string content = request.body;
  if (request.get_param_value("uploadType") == "multipart") {
    const std::vector<BodyPart> parts = google_upload_parts(request);
    name = Json::parse(parts.at(0).content).at("name");
    content = parts.at(1).content;
  } else if (request.get_param_value("uploadType") != "media") {
    throw std::invalid_argument("No such kind of upload");
  }
  if (name.empty()) throw std::invalid_argument("An object needs a name");
  if (const Item* old = items_.child(bucket.id, name)) items_.remove(*old);
  reply_json(response, resource_of(items_.add_file(bucket.id, name, content, now_seconds())));
}

void GCloudStandIn::serve_object(const Item& object, const Request& request, Response& response) {
  if (request.method == "DELETE") {
    items_.remove(object);
    response.status = 204;
  } else if (request.get_param_value("alt") == "media") {
    reply_content(request, response, object.content);
  } else {
    reply_json(response, resource_of(object));
  }
}
