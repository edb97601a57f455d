#include "backends/cloud_drives/clouddrive_connection.h"

#include "backends/entries.h"
#include "backends/json_reply.h"
#include "core/clock.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_format.h"
#include "http/multipart.h"
#include "store/cache_fd.h"

namespace {

// The service dates a node by its upload, so the file's own time travels as a property of ours.
constexpr char PROPERTY_OWNER[] = "Morrowlane-VA72ZI9ZEDA3D";
constexpr char TIME_PROPERTY[] = "clientModifiedDate";

constexpr int PAGE_RESENDS = 2;
constexpr Milliseconds RESEND_PAUSE = 250ms;

std::string node_path(const std::string& id) { return "nodes/" + percent_encode(id); }

// It is written as a number, and may come back as a text that begins with that number.
std::optional<int64_t> client_mtime(const Json& node) {
  const Json& ours = json_member(json_member(node, "properties"), PROPERTY_OWNER);
  return leading_number(json_text(ours, TIME_PROPERTY).value_or(""));
}

}  // namespace

void CloudDriveConnection::finish_setup() {
  Connection::finish_setup();
  apply_settings(CLOUD_DRIVE_SETTINGS);
}

ConnectionResult CloudDriveConnection::ensure_metadata_endpoint() {
  if (std::lock_guard lock(mutex_); !metadata_url.empty()) return SUCCESS;
  const HTTPConnectionResponse response =
      perform(HTTPConnectionRequest(api_origin + "/drive/v1/account/endpoint"));
  if (!response.ok) return result_of(response);
  const Json reply = response.json();
  const std::string metadata = json_text(reply, "metadataUrl").value_or("");
  const std::string content = json_text(reply, "contentUrl").value_or("");
  if (metadata.empty() || content.empty()) return GENERIC_ERROR;
  // The account's own endpoints, which its token is for.
  add_token_origin(metadata);
  add_token_origin(content);

  std::lock_guard lock(mutex_);
  if (metadata_url.empty()) {
    metadata_url = metadata;
    content_url = content;
  }
  return SUCCESS;
}

ConnectionResult CloudDriveConnection::ensure_root() {
  if (const ConnectionResult known = ensure_metadata_endpoint(); !known.success()) return known;
  if (std::lock_guard lock(mutex_); !root_node_id.empty()) return SUCCESS;
  const HTTPConnectionResponse response =
      perform(HTTPConnectionRequest(metadata_url + "/nodes?filters=isRoot:true"));
  if (!response.ok) return result_of(response);
  const Json reply = response.json();
  const Json& nodes = json_array(reply, "data");
  const std::string id = nodes.empty() ? "" : json_text(nodes.front(), "id").value_or("");
  if (id.empty()) return GENERIC_ERROR;

  std::lock_guard lock(mutex_);
  root_node_id = id;
  if (!root_set) root_id = id;
  return SUCCESS;
}

std::string CloudDriveConnection::root_object_id() {
  ensure_root();
  std::lock_guard lock(mutex_);
  return root_id;
}

Usage CloudDriveConnection::usage() {
  if (!ensure_metadata_endpoint().success()) return {};
  const HTTPConnectionResponse response =
      perform(HTTPConnectionRequest(metadata_url + "account/quota"));
  const Json reply = response.json();
  if (!response.ok || !reply.contains("quota")) return {};
  return {json_size(reply, "available").value_or(0), json_size(reply, "quota").value_or(0)};
}

std::optional<RepoObject> CloudDriveConnection::ro_from_json(const Json& node) {
  const auto name = json_text(node, "name");
  const auto id = json_text(node, "id");
  const auto modified = json_text(node, "modifiedDate");
  if (!name || !id || !modified || !node.contains("kind")) return std::nullopt;

  RepoObject entry;
  entry.name = *name;
  entry.id = *id;
  entry.isdir = json_text(node, "kind") == "FOLDER" ? KIND_FOLDER : KIND_FILE;
  entry.mtime = client_mtime(node).value_or(parseIso8601Time(*modified));
  entry.size = json_size(json_member(node, "contentProperties"), "size").value_or(0);
  entry.permissions = LISTED_PERMISSIONS;
  return entry;
}

// One lost page would otherwise cost all the pages before it.
HTTPConnectionResponse CloudDriveConnection::fetch_page(const HTTPConnectionRequest& request) {
  HTTPConnectionResponse response = perform(request);
  for (int resend = 1; !response.ok && resend <= PAGE_RESENDS; ++resend) {
    sleep_for(resend * RESEND_PAUSE);
    response = perform(request);
  }
  return response;
}

ConnectionResult CloudDriveConnection::listdir(const std::string&, const std::string& id,
                                               std::vector<RepoObject>& entries) {
  const ConnectionResult known = id.empty() ? ensure_root() : ensure_metadata_endpoint();
  if (!known.success()) return known;

  HTTPConnectionRequest request(metadata_url + node_path(id_or_root(id)) + "/children");
  for (PageTokens tokens;;) {
    const HTTPConnectionResponse response = fetch_page(request);
    if (!response.ok) return result_of(response);
    const Json page = response.json();
    if (!append_entries(page, "data", ro_from_json, entries)) return GENERIC_ERROR;
    const std::optional<std::string> token = tokens.next(page, "nextToken");
    if (token == "" || json_integer(page, "count") == std::ssize(entries)) return SUCCESS;
    if (!token) return GENERIC_ERROR;
    request.query["startToken"] = *token;
  }
}

ConnectionResult CloudDriveConnection::mkdir(const std::string& name, const std::string& parent,
                                             int64_t mtime) {
  if (const ConnectionResult known = ensure_metadata_endpoint(); !known.success()) return known;
  HTTPConnectionRequest request(metadata_url + "nodes");
  request.method = "POST";
  request.json_body = {{"kind", "FOLDER"},
                       {"modifiedDate", iso8601_time_t(mtime)},
                       {"name", name},
                       {"parents", Json::array({parent})}};
  return entry_of(perform(request), ro_from_json);
}

ConnectionResult CloudDriveConnection::upload(const std::string& path, const std::string& id,
                                              const std::string& parent_id,
                                              std::shared_ptr<CacheFD> file, CancelFlag* cancel) {
  if (const ConnectionResult known = ensure_metadata_endpoint(); !known.success()) return known;
  const bool is_new = !is_service_id(id);
  HTTPConnectionRequest request(content_url + (is_new ? "nodes" : node_path(id) + "/content"),
                                {{"suppress", "deduplication"}});
  request.method = is_new ? "POST" : "PUT";

  const std::string name = basename_from_path(path);
  Json metadata = {{"kind", "FILE"}, {"name", name}, {"parents", Json::array({parent_id})}};
  metadata["properties"][PROPERTY_OWNER][TIME_PROPERTY] = file->mtime();
  attach_form(request, {path, file, cancel},
              {.file_field = "content",
               .file_name = name,
               .metadata_field = "metadata",
               .metadata = std::move(metadata),
               .metadata_first = true});
  if (file->size() == 0) request.announce_length();
  return entry_of(perform(request), ro_from_json);
}

ConnectionResult CloudDriveConnection::rename(const std::string&, const std::string& id,
                                              const std::string& from_parent, const std::string& to,
                                              const std::string& to_parent, bool) {
  const bool needs_root = from_parent.empty() || to_parent.empty();
  const ConnectionResult known = needs_root ? ensure_root() : ensure_metadata_endpoint();
  if (!known.success()) return known;

  HTTPConnectionRequest request(metadata_url + node_path(id));
  request.method = "PATCH";
  request.json_body = {{"name", basename_from_path(to)}};
  if (const std::string target = id_or_root(to_parent); target != id_or_root(from_parent)) {
    request.json_body["parents"] = Json::array({target});
  }
  return entry_of(perform(request), ro_from_json);
}

ConnectionResult CloudDriveConnection::unlink(const std::string&, const std::string& id, bool) {
  if (const ConnectionResult known = ensure_metadata_endpoint(); !known.success()) return known;
  HTTPConnectionRequest request(metadata_url + "trash/" + percent_encode(id));
  request.method = "PUT";
  return result_of(perform(request));
}

ConnectionResult CloudDriveConnection::download_request(const std::string&, const std::string& key,
                                                        HTTPConnectionRequest& request) {
  const ConnectionResult known = ensure_metadata_endpoint();
  if (known.success()) request.url = content_url + node_path(key) + "/content";
  return known;
}
