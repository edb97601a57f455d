#include "backends/cloud_drives/box_connection.h"

#include "backends/entries.h"
#include "backends/json_reply.h"
#include "backends/revisions_view.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_format.h"
#include "http/multipart.h"
#include "store/cache_fd.h"

namespace {

constexpr char ITEM_FIELDS[] = "size,modified_at,name,permissions,id,type,content_modified_at";
constexpr char LARGEST_PAGE[] = "1000";

Json place_of(const std::string& name, const std::string& parent_id) {
  return {{"name", name}, {"parent", {{"id", parent_id}}}};
}

int64_t permissions_of(const Json& item, bool isdir) {
  const Json& can_upload = json_member(json_member(item, "permissions"), "can_upload");
  if (can_upload != false && can_upload != 0) return LISTED_PERMISSIONS;
  return isdir ? 0555 : 0444;
}

}  // namespace

BoxConnection::BoxConnection() {
  authorization_type = AUTH_OAUTH2;
  id_based = true;
  root_id = "0";
}

void BoxConnection::finish_setup() {
  HTTPConnection::finish_setup();
  apply_settings(BOX_SETTINGS);
}

std::string BoxConnection::folded_name(const std::string& name) { return caseless_string(name); }

bool BoxConnection::in_revisions_view(const std::string& path) { return is_revisions_path(path); }

std::string BoxConnection::item_url(const std::string& id, bool isdir) const {
  return api_origin + (isdir ? "/2.0/folders/" : "/2.0/files/") + id;
}

std::optional<RepoObject> BoxConnection::ro_from_json(const Json& item) {
  RepoObject entry;
  entry.name = json_text(item, "name").value_or("");
  entry.id = json_text(item, "id").value_or("");
  const std::optional<std::string> modified = json_text(item, "modified_at");
  if (entry.name.empty() || entry.id.empty() || !item.contains("type") || !modified) {
    return std::nullopt;
  }
  const bool isdir = json_member(item, "type") == "folder";
  entry.isdir = isdir ? KIND_FOLDER : KIND_FILE;
  entry.size = json_size(item, "size").value_or(0);
  entry.permissions = permissions_of(item, isdir);
  entry.mtime = parseIso8601Time(json_text(item, "content_modified_at").value_or(*modified));
  return entry;
}

ConnectionResult BoxConnection::listdir(const std::string& path, const std::string& id,
                                        std::vector<RepoObject>& entries) {
  const RevisionsListing view(path, id);
  if (view.file_id()) return listRevisions(view.path(), *view.file_id(), entries);

  const std::string folder_id = id.empty() ? root_object_id() : id;
  const ConnectionResult result = list_items(folder_id, view, entries);
  if (result.success() && folder_id == root_object_id() && view.shows_top_folder()) {
    entries.push_back(view.top_folder());
  }
  return result;
}

// By marker, since the service refuses offsets above 10,000. A page may hold fewer entries than
// were asked for, or none, without being the last; the last is the one without a next marker.
ConnectionResult BoxConnection::list_items(const std::string& folder_id,
                                           const RevisionsListing& view,
                                           std::vector<RepoObject>& entries) {
  HTTPConnectionRequest request(
      item_url(folder_id, true) + "/items",
      {{"fields", ITEM_FIELDS}, {"limit", LARGEST_PAGE}, {"usemarker", "true"}});
  const auto read = [&](const Json& item) {
    const std::optional<RepoObject> entry = ro_from_json(item);
    return entry ? view.shown(*entry) : entry;
  };
  for (PageTokens markers;;) {
    const HTTPConnectionResponse response = perform(request);
    if (!response.ok) return result_of(response);

    const Json page = response.json();
    if (!append_required_entries(page, "entries", read, entries)) return GENERIC_ERROR;
    const std::optional<std::string> marker = markers.next(page, "next_marker");
    if (!marker) return GENERIC_ERROR;
    if (marker->empty()) return SUCCESS;
    request.query["marker"] = *marker;
  }
}

ConnectionResult BoxConnection::listRevisions(const std::string& path, const std::string& id,
                                              std::vector<RepoObject>& entries) {
  const HTTPConnectionResponse response =
      perform(HTTPConnectionRequest(item_url(id, false) + "/versions", {{"limit", LARGEST_PAGE}}));
  if (!response.ok) return result_of(response);

  const auto read = [&](const Json& version) -> std::optional<RepoObject> {
    const std::optional<std::string> version_id = json_text(version, "id");
    const std::optional<std::string> modified = json_text(version, "modified_at");
    const std::optional<int64_t> size = json_size(version, "size");
    if (!version_id || !modified || !size) return std::nullopt;
    return dated_version(path, *modified, RevisionId{id, *version_id}.text(), *size);
  };
  return append_entries(response.json(), "entries", read, entries) ? SUCCESS : GENERIC_ERROR;
}

Usage BoxConnection::usage() {
  const HTTPConnectionResponse response =
      perform(HTTPConnectionRequest(api_origin + "/2.0/users/me"));
  const Json user = response.json();
  const std::optional<int64_t> amount = json_size(user, "space_amount");
  const std::optional<int64_t> used = json_size(user, "space_used");
  if (!response.ok || !amount || !used) return {0, 0};
  return usage_of_quota(*amount, *used);
}

ConnectionResult BoxConnection::download_request(const std::string&, const std::string& key,
                                                 HTTPConnectionRequest& request) {
  request.secret_url = true;
  return get_content_url(key, request.url);
}

ConnectionResult BoxConnection::get_content_url(const std::string& id, std::string& url) {
  const std::optional<RevisionId> version = RevisionId::parse(id);
  HTTPConnectionRequest request(item_url(version ? version->file : id, false) + "/content");
  if (version) request.query["version"] = version->revision;
  return find_redirect(request, url);
}

ConnectionResult BoxConnection::place_item(const std::string& method, const std::string& url,
                                           const std::string& name, const std::string& parent_id) {
  HTTPConnectionRequest request(url);
  request.method = method;
  request.json_body = place_of(name, parent_id);
  return entry_of(perform(request), ro_from_json);
}

ConnectionResult BoxConnection::mkdir(const std::string& name, const std::string& parent, int64_t) {
  return place_item("POST", api_origin + "/2.0/folders", name, parent);
}

ConnectionResult BoxConnection::rename(const std::string&, const std::string& id,
                                       const std::string&, const std::string& to,
                                       const std::string& to_parent, bool isdir) {
  return place_item("PUT", item_url(id, isdir), basename_from_path(to), to_parent);
}

ConnectionResult BoxConnection::unlink(const std::string&, const std::string& id, bool isdir) {
  HTTPConnectionRequest request(item_url(id, isdir));
  request.method = "DELETE";
  request.headers["if-match"] = "*";
  return result_of(perform(request));
}

ConnectionResult BoxConnection::upload(const std::string& path, const std::string& id,
                                       const std::string& parent_id, std::shared_ptr<CacheFD> file,
                                       CancelFlag* cancel) {
  HTTPConnectionRequest request(content_origin + "/api/2.0/files" +
                                (is_service_id(id) ? "/" + id : "") + "/content");
  request.method = "POST";
  request.headers["if-match"] = "*";

  const std::string name = basename_from_path(path);
  Json attributes = place_of(name, parent_id);
  attributes["content_created_at"] = attributes["content_modified_at"] =
      iso8601_time_t_no_milliseconds(file->mtime());
  // The service refuses attributes that come after the file.
  attach_form(request, {path, file, cancel},
              {.file_name = name, .metadata = attributes, .metadata_first = true});

  return entry_of(perform(request), [](const Json& reply) {
    const Json& stored = json_array(reply, "entries");
    return stored.empty() ? std::nullopt : ro_from_json(stored.front());
  });
}
