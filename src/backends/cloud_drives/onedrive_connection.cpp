// Set-up, item records, downloads and changes to the tree.
#include "backends/cloud_drives/onedrive_connection.h"

#include "backends/entries.h"
#include "backends/revisions_view.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_format.h"

namespace {

constexpr uint64_t NO_FIGURE = UINT64_MAX;
constexpr uint64_t FIGURE_FOR_EMPTY_QUOTA = 10'000'000'000;

constexpr char REFUSED_CHARACTERS[] = "|\\:*?\"<>#%";
constexpr std::string_view DROPPED_CHARACTERS = "|*<>?";

// It begins the part of an address that is never sent.
constexpr char ID_MARK = '#';

std::string business_api_base(std::string site, const std::string& region, bool is_sharepoint) {
  constexpr size_t CUT_LENGTH = 3;  // a final "/me" is no part of the base
  if (!region.empty()) site += "/" + region;
  if (is_sharepoint) return site + (contains(site, "/_api") ? "/v2.0" : "/_api/v2.0");
  return site.size() < CUT_LENGTH ? site : site.substr(0, site.size() - CUT_LENGTH);
}

bool may_have_expired(const ConnectionResult& result) {
  return !result.success() && result.error_code() != NETWORK_ERROR &&
         result.error_code() != RATE_LIMITED && result.error_code() != CANCELLED;
}

}  // namespace

OneDriveConnection::OneDriveConnection() {
  root_id = ROOT_ITEM;
  authorization_type = AUTH_OAUTH2;
  id_based = true;
}

void OneDriveConnection::check_options(const Options& given) const {
  if (given.at("type") == "onedrive") return;
  require_web_address(given, "host");
  require_options(given, {"username"});
}

void OneDriveConnection::finish_setup() {
  const bool is_sharepoint = option("type") == "sharepoint";
  if (is_sharepoint || option("type") == "onedrivebusiness") {
    apply_settings(is_sharepoint ? SHAREPOINT_SETTINGS : ONEDRIVE_BUSINESS_SETTINGS);
    const std::string username = option("username");
    oauth2_resource = username.substr(0, username.find(' '));
    api_base = business_api_base(option("host"), option("region"), is_sharepoint);
  } else {
    apply_settings(ONEDRIVE_SETTINGS);
    api_base = api_origin + "/v1.0";
  }
  add_token_origin(api_base);
  update_endpoint(api_base);
}

HTTPConnectionResponse OneDriveConnection::fetch_own_drive() {
  const HTTPConnectionResponse response = perform(HTTPConnectionRequest(api_base + "/drive"));
  if (response.ok) {
    std::lock_guard lock(own_drive_mutex_);
    own_drive_ = json_text(response.json(), "id");
  }
  return response;
}

Usage OneDriveConnection::usage() {
  const Json quota = json_member(fetch_own_drive().json(), "quota");
  const std::optional<int64_t> remaining = json_size(quota, "remaining");
  const std::optional<int64_t> total = json_size(quota, "total");
  if (!remaining || !total) return {NO_FIGURE, NO_FIGURE};
  if (*remaining == 0 || *total == 0) return {FIGURE_FOR_EMPTY_QUOTA, FIGURE_FOR_EMPTY_QUOTA};
  return {*remaining, *total};
}

int OneDriveConnection::valid_rename_name(const std::string& name) {
  return name.find_first_of(REFUSED_CHARACTERS) == std::string::npos;
}

std::string OneDriveConnection::valid_upload_name(const std::string& name) {
  std::string cleaned = ReplaceString(name, ":", " ");
  std::erase_if(cleaned, [](char c) { return DROPPED_CHARACTERS.find(c) != std::string::npos; });
  return trim_copy(cleaned);
}

std::string OneDriveConnection::folded_name(const std::string& name) {
  return caseless_string(valid_upload_name(name));
}

OneDriveConnection::ItemId OneDriveConnection::split_id(const std::string& id) const {
  const size_t bar = id.find('|');
  if (bar == std::string::npos) return {id, drive_id};
  ItemId split{id.substr(0, bar), id.substr(bar + 1)};
  // Earlier versions stored the account's own drive so, and the service knows no such drive.
  if (split.drive == LEGACY_OWN_DRIVE) split.drive = drive_id;
  return split;
}

OneDriveConnection::ItemId OneDriveConnection::split_folder_id(const std::string& id) {
  return split_id(extract_id(id).empty() ? root_object_id() : id);
}

// To the service, the same id means the top of the site's first library.
bool OneDriveConnection::is_list_of_libraries(const ItemId& folder) const {
  return folder == ItemId{ROOT_ITEM, drive_id} && option("type") == "sharepoint";
}

std::string OneDriveConnection::drive_url(const std::string& drive) const {
  return drive == drive_id ? api_base + "/drive" : api_base + "/drives/" + drive;
}

std::string OneDriveConnection::item_url(const ItemId& id) const {
  return drive_url(id.drive) + "/items/" + id.item;
}

ConnectionResult OneDriveConnection::learn_own_drive() {
  {
    std::lock_guard lock(own_drive_mutex_);
    if (own_drive_) return SUCCESS;
  }
  const HTTPConnectionResponse response = fetch_own_drive();
  if (!response.ok) return result_of(response);
  std::lock_guard lock(own_drive_mutex_);
  return own_drive_ ? SUCCESS : GENERIC_ERROR;
}

std::optional<bool> OneDriveConnection::is_same_drive(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::lock_guard lock(own_drive_mutex_);
  const auto real = [this](const std::string& drive) {
    return drive == drive_id ? own_drive_ : std::optional(drive);
  };
  const std::optional<std::string> first = real(a);
  const std::optional<std::string> second = real(b);
  if (!first || !second) return std::nullopt;
  return equals_ignoring_case(*first, *second);
}

// Called under the store's lock, so it asks the service nothing: the own drive's id is learnt at
// the sign-in, and the queue's rename refuses what this lets pass.
bool OneDriveConnection::can_move(const std::string& id, const std::string& folder_id) {
  const std::string folder_drive = split_id(folder_id.empty() ? root_id : folder_id).drive;
  return is_same_drive(split_id(id).drive, folder_drive).value_or(true);
}

std::optional<RepoObject> OneDriveConnection::ro_from_json(const Json& item) {
  // An item of another drive has its name here, and all else there.
  const bool is_remote = item.contains("remoteItem");
  const Json& facts = is_remote ? json_member(item, "remoteItem") : item;

  RepoObject entry;
  entry.name = json_text(item, "name").value_or("");
  entry.id = json_text(facts, "id").value_or("");
  if (entry.name.empty() || entry.id.empty()) return std::nullopt;

  if (facts.contains("parentReference")) {
    const Json& parent = json_member(facts, "parentReference");
    const std::optional<std::string> drive = json_text(parent, "driveId");
    if (!drive) return std::nullopt;
    entry.id = ItemId{entry.id, *drive}.text();
    const std::optional<std::string> parent_id = json_text(parent, "id");
    if (parent_id && !is_remote) entry.parent_id = ItemId{*parent_id, *drive}.text();
  }
  if (const std::optional<std::string> address = json_text(facts, DOWNLOAD_ADDRESS)) {
    if (is_remote) log_http("Setting download url to \"", loggable_url(*address, true), "\"");
    entry.download_url = download_key(*address, entry.id);
  }

  const Json& times = is_remote ? json_member(facts, "fileSystemInfo") : facts;
  const std::optional<std::string> modified = json_text(times, "lastModifiedDateTime");
  entry.mtime = modified ? parseIso8601Time(*modified) : now_seconds();
  entry.isdir = facts.contains("folder") ? KIND_FOLDER : KIND_FILE;
  entry.size = json_size(facts, "size").value_or(0);
  entry.permissions = LISTED_PERMISSIONS;
  return entry;
}

std::optional<RepoObject> OneDriveConnection::ro_from_drive_json(const Json& drive) {
  const std::string name = json_text(drive, "name").value_or("");
  const std::string id = json_text(drive, "id").value_or("");
  if (name.empty() || id.empty()) return std::nullopt;
  RepoObject library = plain_folder(name);
  library.id = ItemId{root_object_id(), id}.text();
  return library;
}

std::optional<RepoObject> OneDriveConnection::ro_from_version_json(const Json& version,
                                                                   const std::string& path,
                                                                   const ItemId& file) {
  const std::optional<std::string> modified = json_text(version, "lastModifiedDateTime");
  const std::optional<int64_t> size = json_size(version, "size");
  const std::optional<std::string> label = json_text(version, "id");
  const std::optional<std::string> address = json_text(version, DOWNLOAD_ADDRESS);
  if (!modified || !size || (!label && !address)) return std::nullopt;
  // Ids are stored and shown, so the address serves as one only when nothing else does.
  if (!label) return dated_version(path, *modified, *address, *size);

  // The service addresses a version like an item below its file.
  const ItemId id{file.item + "/versions/" + percent_encode(*label), file.drive};
  RepoObject entry = dated_version(path, *modified, id.text(), *size);
  if (address) entry.download_url = download_key(*address, entry.id);
  return entry;
}

std::string OneDriveConnection::download_key(const std::string& address, const std::string& id) {
  return address.substr(0, address.find(ID_MARK)) + ID_MARK + id;
}

// Plain HTTP is good enough only where the account itself is reached that way.
bool OneDriveConnection::is_address(const std::string& key) const {
  return key.starts_with("https://") ||
         (key.starts_with("http://") && api_base.starts_with("http://"));
}

ConnectionResult OneDriveConnection::download(const std::string& path, const std::string& key,
                                              char* buffer, int64_t offset, int64_t length,
                                              int64_t file_size, int32_t* got) {
  const auto read_from = [&](const std::string& source) {
    return HTTPConnection::download(path, source, buffer, offset, length, file_size, got);
  };
  const size_t mark = key.find(ID_MARK);
  if (mark == std::string::npos) return read_from(key);

  const std::string address = key.substr(0, mark);
  if (is_address(address) && !refused_addresses_.exists(address)) {
    // An address that has expired is no reason to wait before the content endpoint is asked.
    const ConnectionResult result =
        download_without_pause(path, address, buffer, offset, length, file_size, got);
    if (!may_have_expired(result)) return result;
    refused_addresses_.put(address, true);
  }
  return read_from(key.substr(mark + 1));
}

ConnectionResult OneDriveConnection::download_request(const std::string&, const std::string& key,
                                                      HTTPConnectionRequest& request) {
  request.url = key;
  if (!is_address(key)) {
    const ConnectionResult found = get_content_url(key, request.url);
    if (!found.success()) return found;
  }
  // Whoever holds the address may read the content, and the token would go to whatever host it
  // names.
  request.send_credentials = false;
  request.secret_url = true;
  request.interactive = true;
  log_http("downloading from ", loggable_url(request.url, true));
  return SUCCESS;
}

ConnectionResult OneDriveConnection::get_content_url(const std::string& id, std::string& url) {
  const ItemId file = split_id(id);
  if (file.item.empty()) return GENERIC_ERROR;
  HTTPConnectionRequest request(item_url(file) + "/content");
  request.interactive = true;
  return find_redirect(request, url);
}

ConnectionResult OneDriveConnection::mkdir(const std::string& name, const std::string& parent,
                                           int64_t) {
  const ItemId folder = split_folder_id(parent);
  if (is_list_of_libraries(folder)) return FORBIDDEN;
  HTTPConnectionRequest request(item_url(folder) + "/children");
  request.method = "POST";
  request.json_body = {{"name", valid_upload_name(name)},
                       {"folder", Json::object()},
                       {"@name.conflictBehavior", "replace"}};
  return entry_of(perform(request), ro_from_json);
}

ConnectionResult OneDriveConnection::rename(const std::string&, const std::string& id,
                                            const std::string& from_parent, const std::string& to,
                                            const std::string& to_parent, bool) {
  const ItemId moved = split_id(id);
  if (moved.item.empty()) return GENERIC_ERROR;
  HTTPConnectionRequest request(item_url(moved));
  request.method = "PATCH";
  request.json_body = {{"name", basename_from_path(to)}};

  const ItemId folder = split_folder_id(to_parent);
  if (is_list_of_libraries(folder)) return FORBIDDEN;
  if (folder != split_folder_id(from_parent)) {
    // The service moves nothing from one drive to another; the volume copies instead.
    std::optional<bool> same_drive = is_same_drive(moved.drive, folder.drive);
    if (!same_drive) {
      if (const ConnectionResult learnt = learn_own_drive(); !learnt.success()) return learnt;
      same_drive = is_same_drive(moved.drive, folder.drive);
    }
    if (!same_drive.value_or(false)) return FORBIDDEN;
    // It looks for the folder in the item's drive.
    request.json_body["parentReference"] = {{"id", folder.item}};
  }
  return entry_of(perform(request), ro_from_json);
}

ConnectionResult OneDriveConnection::unlink(const std::string&, const std::string& id, bool) {
  const ItemId deleted = split_id(id);
  if (deleted.item.empty()) return GENERIC_ERROR;
  HTTPConnectionRequest request(item_url(deleted));
  request.method = "DELETE";
  return result_of(perform(request));
}
