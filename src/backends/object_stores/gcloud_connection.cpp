#include "backends/object_stores/gcloud_connection.h"

#include "backends/entries.h"
#include "backends/json_reply.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_format.h"
#include "http/media_types.h"
#include "http/multipart.h"

namespace {

constexpr char BUCKETS_PATH[] = "/storage/v1/b";

std::string objects_path(const std::string& path) {
  return concat(BUCKETS_PATH, "/", percent_encode(container_from_path(path)), "/o");
}

}  // namespace

void GCloudConnection::finish_setup() {
  Connection::finish_setup();
  apply_settings(GOOGLE_SETTINGS);
}

std::optional<RepoObject> GCloudConnection::ro_from_json(const Json& value) {
  if (value.is_string()) return folder_of_prefix(value.get<std::string>());

  const auto name = json_text(value, "name");
  const auto kind = json_text(value, "kind");
  const int64_t size = value.contains("size") ? json_integer(value, "size").value_or(-1) : 0;
  if (!name || !kind || size < 0) return std::nullopt;
  RepoObject entry = changed_entry(*name, *kind == "storage#bucket", size);
  entry.permissions = LISTED_PERMISSIONS;
  // New content makes a new object, whereas "updated" also moves with the metadata.
  const auto time = json_text(value, value.contains("timeCreated") ? "timeCreated" : "updated");
  if (time) entry.mtime = parseIso8601Time(*time);
  return entry;
}

HTTPConnectionRequest GCloudConnection::listing_request(const std::string& path) const {
  if (path.empty()) {
    return HTTPConnectionRequest(api_origin + BUCKETS_PATH, {{"project", option("host")}});
  }
  HTTPConnectionRequest request(api_origin + objects_path(path), {{"delimiter", "/"}});
  if (names_an_object(path)) request.query["prefix"] = object_name_from_path(path) + "/";
  return request;
}

HTTPConnectionRequest GCloudConnection::upload_request(const std::string& path,
                                                       const std::string& type) const {
  HTTPConnectionRequest request(api_origin + "/upload" + objects_path(path),
                                {{"uploadType", type}});
  request.method = "POST";
  return request;
}

std::string GCloudConnection::object_url(const std::string& path) const {
  return api_origin + objects_path(path) + "/" + percent_encode(object_name_from_path(path));
}

ConnectionResult GCloudConnection::listdir(const std::string& path, const std::string&,
                                           std::vector<RepoObject>& entries) {
  HTTPConnectionRequest request = listing_request(path);
  for (PageTokens tokens;;) {
    const HTTPConnectionResponse response = perform(request);
    if (!response.ok) return result_of(response);
    const Json page = response.json();
    const std::optional<std::string> token = tokens.next(page, "nextPageToken");
    if (!token || !append_entries(page, "items", ro_from_json, entries) ||
        !append_entries(page, "prefixes", ro_from_json, entries)) {
      return GENERIC_ERROR;
    }
    if (token->empty()) return SUCCESS;
    request.query["pageToken"] = *token;
  }
}

ConnectionResult GCloudConnection::mkdir(const std::string& name, const std::string& parent,
                                         int64_t) {
  const std::string path = child_path(parent, name);
  if (!names_an_object(path)) return FORBIDDEN;
  HTTPConnectionRequest request = upload_request(path, "media");
  request.query["name"] = object_name_from_path(path) + "/";
  return entry_of(perform(request), ro_from_json);
}

ConnectionResult GCloudConnection::upload(const std::string& path, const std::string&,
                                          const std::string&, std::shared_ptr<CacheFD> file,
                                          CancelFlag* cancel) {
  if (!names_an_object(path)) return FORBIDDEN;
  Json metadata = {{"name", object_name_from_path(path)}};
  if (const std::string type = media_type_of(path); !type.empty()) metadata["contentType"] = type;
  HTTPConnectionRequest request = upload_request(path, "multipart");
  attach_related(request, {path, file, cancel}, metadata);
  return entry_of(perform(request), ro_from_json);
}

ConnectionResult GCloudConnection::rename(const std::string&, const std::string&,
                                          const std::string&, const std::string&,
                                          const std::string&, bool) {
  return GENERIC_ERROR;
}

ConnectionResult GCloudConnection::unlink(const std::string& path, const std::string&, bool isdir) {
  if (!names_an_object(path)) return FORBIDDEN;
  HTTPConnectionRequest request(object_url(isdir ? path + "/" : path));
  request.method = "DELETE";
  return result_of(perform(request));
}

ConnectionResult GCloudConnection::download_request(const std::string& path, const std::string&,
                                                    HTTPConnectionRequest& request) {
  if (!names_an_object(path)) return NOT_FOUND;
  request.url = object_url(path);
  request.query["alt"] = "media";
  return SUCCESS;
}
