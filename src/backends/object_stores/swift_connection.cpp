#include "backends/object_stores/swift_connection.h"

#include <set>

#include "backends/entries.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_format.h"
#include "http/awssig.h"
#include "store/cache_fd.h"

namespace {

constexpr char MARKER_TYPE[] = "application/directory";
constexpr char UNNAMED[] = "blank";
constexpr char HUBIC_CONTAINER[] = "/default";
constexpr int STATUS_NO_CONTENT = 204;

HTTPConnectionRequest bodiless_put(bool isdir) {
  HTTPConnectionRequest request;
  request.method = "PUT";
  request.headers["Accept"] = "application/json";
  if (isdir) request.content_type = MARKER_TYPE;
  return request;
}

// Other software, the service's own dashboard included, ends the name of a folder's marker with
// "/".
template <typename Operation>
ConnectionResult with_object_of(const std::string& remote_path, bool isdir, Operation operation) {
  const ConnectionResult result = operation(remote_path);
  const bool may_be_slashed = isdir && names_an_object(remote_path);
  return may_be_slashed && result.error_code() == NOT_FOUND ? operation(remote_path + "/") : result;
}

// Where the page after this record begins.
std::string marker_of(const Json& record) {
  return json_text(record, record.contains("subdir") ? "subdir" : "name").value_or("");
}

}  // namespace

SwiftConnection::SwiftConnection() {
  authorization_type = AUTH_SWIFT2;
  swift_tenant = UNNAMED;
  swift_region = UNNAMED;
  mtime_preserved = false;
}

void SwiftConnection::check_options(const Options& given) const {
  if (given.at("type") == "hubic") return;
  require_web_address(given, "host");
  require_options(given, {"username"});
}

void SwiftConnection::finish_setup() {
  swift_username = option("username");
  if (has_option("tenant")) swift_tenant = option("tenant");
  if (has_option("region")) swift_region = option("region");
  swift_auth_url = option("host");
  if (contains(AWSSIG::url(swift_auth_url).path, "1.0")) {
    authorization_type = AUTH_SWIFT1;
  } else {
    swift_auth_url += "/tokens";
  }

  if (option("type") == "hubic" || contains(swift_auth_url, HUBIC_DOMAIN)) {
    authorization_type = AUTH_HUBIC;
    apply_settings(HUBIC_SETTINGS);
    mountpoint = HUBIC_CONTAINER;
    return;
  }
  set_mountpoint_from_options();
  swift_api_key = get_password();
}

std::string SwiftConnection::full_uri_from_path(const std::string& remote_path) const {
  return swift_storage_url() + quote_uri(remote_path);
}

std::optional<RepoObject> SwiftConnection::ro_from_json(const Json& record) {
  if (const auto prefix = json_text(record, "subdir")) return folder_of_prefix(*prefix);

  const auto name = json_text(record, "name");
  const auto size = json_integer(record, "bytes");
  if (!name || !size || *size < 0) return std::nullopt;
  RepoObject entry = plain_folder(basename_from_path(*name));
  entry.size = *size;
  const bool is_container = record.contains("count");
  if (is_container) return entry;

  const auto modified = json_text(record, "last_modified");
  const auto type = json_text(record, "content_type");
  if (!modified || !type) return std::nullopt;
  entry.mtime = parseIso8601Time(*modified);
  entry.isdir = *type == MARKER_TYPE ? KIND_FOLDER : KIND_FILE;
  return entry;
}

ConnectionResult SwiftConnection::listdir(const std::string& path, const std::string&,
                                          std::vector<RepoObject>& entries) {
  const std::string remote_path = prepend_mountpoint(path);
  return remote_path.size() < 2 ? listbuckets(entries) : listfolder(remote_path, entries);
}

ConnectionResult SwiftConnection::listbuckets(std::vector<RepoObject>& entries) {
  return list_pages("/", {{"format", "json"}}, entries);
}

ConnectionResult SwiftConnection::listfolder(const std::string& remote_path,
                                             std::vector<RepoObject>& entries) {
  HTTPConnectionRequest::Fields query = {{"delimiter", "/"}, {"format", "json"}};
  if (names_an_object(remote_path)) query["prefix"] = object_name_from_path(remote_path) + "/";
  return list_pages("/" + container_from_path(remote_path), std::move(query), entries);
}

// Each installation has its own page size and no reply tells it, so only an empty page is the end.
ConnectionResult SwiftConnection::list_pages(const std::string& remote_path,
                                             HTTPConnectionRequest::Fields query,
                                             std::vector<RepoObject>& entries) {
  if (const ConnectionResult signed_in = authorize(); !signed_in.success()) return signed_in;
  HTTPConnectionRequest request(full_uri_from_path(remote_path), std::move(query));
  // A folder comes as its marker, and again as the prefix of what is in it.
  std::set<std::string> folders;
  while (true) {
    const HTTPConnectionResponse response = perform(request);
    if (!response.ok || response.status == STATUS_NO_CONTENT) return result_of(response);
    const Json page = response.json();
    if (!page.is_array()) return GENERIC_ERROR;
    if (remote_path != "/") log_http(response.body);
    if (page.empty()) return SUCCESS;

    for (const Json& record : page) {
      std::optional<RepoObject> entry = ro_from_json(record);
      if (!entry) return GENERIC_ERROR;
      const bool is_repeat = entry->isdir == KIND_FOLDER && !folders.insert(entry->name).second;
      if (!entry->name.empty() && !is_repeat) entries.push_back(std::move(*entry));
    }
    std::string& marker = request.query["marker"];
    if (marker_of(page.back()) <= marker) return GENERIC_ERROR;
    marker = marker_of(page.back());
  }
}

ConnectionResult SwiftConnection::perform_at(const std::string& remote_path,
                                             HTTPConnectionRequest request) {
  if (const ConnectionResult signed_in = authorize(); !signed_in.success()) return signed_in;
  request.url = full_uri_from_path(remote_path);
  return result_of(perform(request));
}

ConnectionResult SwiftConnection::mkdir(const std::string& name, const std::string& parent,
                                        int64_t) {
  const std::string path = child_path(parent, name);
  const ConnectionResult result =
      perform_at(prepend_mountpoint(path), bodiless_put(/*isdir=*/true));
  return result.success() ? changed_entry(path, /*isdir=*/true) : result;
}

ConnectionResult SwiftConnection::upload(const std::string& path, const std::string&,
                                         const std::string&, std::shared_ptr<CacheFD> file,
                                         CancelFlag* cancel) {
  log_info("Uploading");
  const std::string remote_path = prepend_mountpoint(path);
  // At the top the service would make a container, drop the content and report success.
  if (!names_an_object(remote_path)) return FORBIDDEN;
  if (file->size() >= cache_max_filesize()) return GENERIC_ERROR;

  HTTPConnectionRequest request;
  request.method = "PUT";
  request.attach_whole_file({remote_path, file, cancel});
  const ConnectionResult result = perform_at(remote_path, std::move(request));
  return result.success() ? changed_entry(path, /*isdir=*/false, file->size()) : result;
}

ConnectionResult SwiftConnection::rename(const std::string& from, const std::string& id,
                                         const std::string&, const std::string& to,
                                         const std::string&, bool isdir) {
  const std::string target = prepend_mountpoint(to);
  // Here too a container would be made, and the only copy then deleted.
  if (!names_an_object(target)) return FORBIDDEN;

  const ConnectionResult copied =
      with_object_of(prepend_mountpoint(from), isdir, [&](const std::string& source) {
        HTTPConnectionRequest copy = bodiless_put(isdir);
        copy.headers["X-Copy-From"] = quote_uri(source);
        copy.slow_reply = true;
        return perform_at(target, std::move(copy));
      });
  if (!copied.success()) return copied;
  const ConnectionResult deleted = unlink(from, id, isdir);
  const bool source_is_gone = deleted.success() || deleted.error_code() == NOT_FOUND;
  return source_is_gone ? changed_entry(to, isdir) : deleted;
}

ConnectionResult SwiftConnection::unlink(const std::string& path, const std::string&, bool isdir) {
  HTTPConnectionRequest request;
  request.method = "DELETE";
  return with_object_of(prepend_mountpoint(path), isdir,
                        [&](const std::string& object) { return perform_at(object, request); });
}

ConnectionResult SwiftConnection::download_request(const std::string& path, const std::string&,
                                                   HTTPConnectionRequest& request) {
  request.url = full_uri_from_path(prepend_mountpoint(path));
  return SUCCESS;
}
