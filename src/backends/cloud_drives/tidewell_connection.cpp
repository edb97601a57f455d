#include "backends/cloud_drives/tidewell_connection.h"

#include <ranges>
#include <set>

#include "backends/entries.h"
#include "backends/json_reply.h"
#include "backends/remote_root.h"
#include "core/clock.h"
#include "core/paths.h"
#include "http/multipart.h"
#include "store/cache_fd.h"

namespace {

// Office keeps a file of this prefix and a document's name beside a document that is open.
constexpr std::string_view LOCK_PREFIX = "~$";
constexpr int64_t LOCKED_PERMISSIONS = 0555;

int64_t number_or_zero(const Json& record, const char* name) {
  return json_member(record, name).is_number() ? *json_integer(record, name) : 0;
}

// A document that is listed after its lock is left to the store's own rule.
void apply_office_locks(std::vector<RepoObject>& entries) {
  std::set<std::string_view> locked;
  for (RepoObject& entry : entries | std::views::reverse) {
    const std::string_view name = entry.name;
    const bool is_lock = name.starts_with(LOCK_PREFIX);
    if (is_lock || locked.contains(name)) entry.permissions = LOCKED_PERMISSIONS;
    if (is_lock) locked.insert(name.substr(LOCK_PREFIX.size()));
  }
}

}  // namespace

void TidewellConnection::finish_setup() {
  service_url = option("apiUrl", option("host"));
  apply_settings(TIDEWELL_SETTINGS);
  oauth2_token_url = option("tokenUrl", option("host") + "/oauth/token");
  add_token_origin(service_url);
  set_mountpoint_from_options();
}

void TidewellConnection::set_root_id(const std::string& remote_path) {
  const auto list = [this](const std::string& remote, std::vector<RepoObject>& entries) {
    return list_remote(remote, entries);
  };
  if (!may_be_remote_folder(mountpoint, list, *this)) fail_for_missing_root(remote_path);
}

HTTPConnectionRequest TidewellConnection::request_for(const std::string& method,
                                                      const std::string& path,
                                                      HTTPConnectionRequest::Fields query) const {
  return remote_request(method, prepend_mountpoint(path), std::move(query));
}

HTTPConnectionRequest TidewellConnection::remote_request(
    const std::string& method, const std::string& remote_path,
    HTTPConnectionRequest::Fields query) const {
  HTTPConnectionRequest request(service_url + "/api/v2/files" + URLEscapeString(remote_path),
                                std::move(query));
  request.method = method;
  return request;
}

std::optional<RepoObject> TidewellConnection::ro_from_json(const Json& record) {
  const Json& name = json_member(record, "name");
  if (!name.is_string()) return std::nullopt;

  RepoObject entry;
  entry.name = name;
  entry.isdir = json_member(record, "folder") == false ? KIND_FILE : KIND_FOLDER;
  entry.size = json_size(record, "size").value_or(0);
  const bool is_undated_folder = entry.isdir == KIND_FOLDER && !record.contains("mtime");
  entry.mtime = is_undated_folder ? now_seconds() : number_or_zero(record, "mtime");
  entry.permissions = LISTED_PERMISSIONS;
  return entry;
}

ConnectionResult TidewellConnection::listdir(const std::string& path, const std::string&,
                                             std::vector<RepoObject>& entries) {
  return list_remote(prepend_mountpoint(path), entries);
}

ConnectionResult TidewellConnection::list_remote(const std::string& remote_path,
                                                 std::vector<RepoObject>& entries) {
  const HTTPConnectionResponse response =
      perform(remote_request("GET", remote_path, {{"verb", "ls"}}));
  if (!response.ok) return result_of(response);
  if (!append_entries(response.json(), "contents", ro_from_json, entries)) return GENERIC_ERROR;
  apply_office_locks(entries);
  return SUCCESS;
}

ConnectionResult TidewellConnection::mkdir(const std::string& name, const std::string& parent,
                                           int64_t) {
  HTTPConnectionRequest request = request_for("POST", child_path(parent, name), {{"op", "mkdir"}});
  request.content_type = "application/json";
  return result_of(perform(request));
}

ConnectionResult TidewellConnection::upload(const std::string& path, const std::string&,
                                            const std::string&, std::shared_ptr<CacheFD> file,
                                            CancelFlag* cancel) {
  HTTPConnectionRequest request = request_for("POST", path);
  const std::string time = std::to_string(file->mtime());
  attach_form(request, {prepend_mountpoint(path), file, cancel},
              {.file_name = basename_from_path(path),
               .metadata = {{"created_at", time}, {"modified_at", time}}});
  return result_of(perform(request));
}

ConnectionResult TidewellConnection::rename(const std::string& from, const std::string&,
                                            const std::string&, const std::string& to,
                                            const std::string&, bool) {
  return result_of(
      perform(request_for("PUT", to, {{"op", "move"}, {"srcpath", prepend_mountpoint(from)}})));
}

ConnectionResult TidewellConnection::unlink(const std::string& path, const std::string&, bool) {
  return result_of(perform(request_for("DELETE", path)));
}

ConnectionResult TidewellConnection::download_request(const std::string& path, const std::string&,
                                                      HTTPConnectionRequest& request) {
  request = request_for("GET", path);
  return SUCCESS;
}
