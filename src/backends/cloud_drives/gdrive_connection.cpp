#include "backends/cloud_drives/gdrive_connection.h"

#include <map>

#include "backends/entries.h"
#include "backends/revisions_view.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time_format.h"
#include "http/media_types.h"
#include "http/multipart.h"
#include "store/cache_fd.h"

namespace {

// The service takes this in place of the id of the account's top folder.
constexpr char ROOT_ALIAS[] = "root";
constexpr char REVISIONS_FOLDER_ID[] = "morrowlane";
constexpr std::string_view TEAM_DRIVES_PATH = "/Team Drives";

constexpr char FOLDER_TYPE[] = "application/vnd.google-apps.folder";
constexpr char DOCUMENT_TYPE_MARK[] = "vnd.google-apps";
constexpr char SHORTCUT_ENDING[] = ".webloc";
constexpr int64_t UNLIMITED_QUOTA = 100'000'000'000'000;

const HTTPConnectionRequest::Fields WHOLE_RECORD = {{"fields", "*"},
                                                    {"supportsTeamDrives", "true"}};

std::string xml_escape(const std::string& text) {
  return ReplaceString(ReplaceString(ReplaceString(text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
}

std::string shortcut_text(const std::string& link) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>URL</key>\n"
         "\t<string>" +
         xml_escape(link) +
         "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string without_shortcut_ending(const std::string& name) {
  for (const std::string_view ending : {SHORTCUT_ENDING, ".url"}) {
    if (name.size() > ending.size() && name.ends_with(ending)) {
      return name.substr(0, name.size() - ending.size());
    }
  }
  return name;
}

// Nothing when "size" is there but is no size.
std::optional<int64_t> size_of(const Json& record) {
  if (!record.contains("size")) return 0;
  const std::optional<int64_t> size = json_integer(record, "size");
  return size >= 0 ? size : std::nullopt;
}

std::optional<RepoObject> team_drive_from_json(const Json& record) {
  const auto name = json_text(record, "name");
  const auto id = json_text(record, "id");
  if (!name || !id) return std::nullopt;
  RepoObject drive = virtual_folder(*name, *id);
  drive.permissions = 0775;
  return drive;
}

std::optional<RepoObject> revision_from_json(const std::string& file_id, const Json& record) {
  const auto name = json_text(record, "originalFilename");
  const auto time = json_text(record, "modifiedTime");
  const auto id = json_text(record, "id");
  const auto size = size_of(record);
  if (!name || !time || !id || !size) return std::nullopt;
  RepoObject revision;
  revision.name = dated_before_extension(*name, *time);
  revision.id = RevisionId{file_id, *id}.text();
  revision.size = *size;
  revision.mtime = parseIso8601Time(*time);
  revision.permissions = 0550;
  return revision;
}

// In the order of the names. Of the objects that share a name, the volume shows the newest.
std::vector<RepoObject> newest_of_each_name(std::vector<RepoObject> records) {
  std::map<std::string, RepoObject*> newest;
  for (RepoObject& record : records) {
    RepoObject*& kept = newest[record.name];
    if (!kept || kept->mtime < record.mtime) kept = &record;
  }
  std::vector<RepoObject> entries;
  for (const auto& [name, record] : newest) entries.push_back(std::move(*record));
  return entries;
}

// The service says "slow down" with status 403 too, which must not pass for a final refusal.
ConnectionResult drive_result(const HTTPConnectionResponse& response) {
  const ConnectionResult result = result_of(response);
  if (result.error_code() != FORBIDDEN) return result;
  const Json reply = response.json();
  for (const Json& error : json_array(json_member(reply, "error"), "errors")) {
    const auto reason = json_text(error, "reason");
    if (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded") {
      return busy_result(response);
    }
  }
  return result;
}

ConnectionResult entry_result(const HTTPConnectionResponse& response) {
  return response.ok ? entry_of(response, GDriveConnection::ro_from_json) : drive_result(response);
}

// A page may leave out an empty list, but then something else must show that it is a page.
bool is_whole_page(const Json& page, const char* key) {
  if (json_flag(page, "incompleteSearch")) return false;
  if (page.contains(key)) return page[key].is_array();
  return page.contains("kind") || page.contains("nextPageToken");
}

void log_listing(const std::string& path) {
  log_json(concat(R"({ "id" : ")", next_log_id(), R"(", "operation" : "listdir", "path" : )",
                  dump_json(path.empty() ? "/" : path).value_or(R"("")"), "}"));
}

}  // namespace

GDriveConnection::GDriveConnection() : account_root_id(ROOT_ALIAS) {
  authorization_type = AUTH_OAUTH2;
  id_based = true;
  root_id = ROOT_ALIAS;
}

void GDriveConnection::finish_setup() {
  apply_settings(GOOGLE_SETTINGS);
  set_mountpoint_from_options();
}

void GDriveConnection::set_root_id(const std::string& remote_path) {
  if (!is_within(mountpoint, TEAM_DRIVES_PATH)) return Connection::set_root_id(remote_path);

  // The team drive comes first: the folders in it can't be listed without its id.
  const size_t drive_end = mountpoint.find('/', TEAM_DRIVES_PATH.size() + 1);
  Connection::set_root_id(mountpoint.substr(0, drive_end));
  if (root_id != TEAM_DRIVES_ID) mounted_team_drive_ = root_id;
  if (drive_end != std::string::npos) Connection::set_root_id(mountpoint.substr(drive_end + 1));
}

std::string GDriveConnection::root_object_id() {
  std::unique_lock lock(root_id_mutex);
  if (root_id != ROOT_ALIAS) return root_id;
  lock.unlock();
  const HTTPConnectionResponse response = perform(HTTPConnectionRequest(files_url(ROOT_ALIAS)));
  const std::string id = json_text(response.json(), "id").value_or("");
  lock.lock();
  if (response.ok && !id.empty() && root_id == ROOT_ALIAS) root_id = account_root_id = id;
  return root_id;
}

Usage GDriveConnection::usage() {
  const HTTPConnectionResponse response =
      perform(HTTPConnectionRequest(api_origin + "/drive/v3/about", {{"fields", "*"}}));
  const Json reply = response.json();
  const Json& quota = json_member(reply, "storageQuota");
  const auto limit = quota.contains("limit") ? json_integer(quota, "limit") : UNLIMITED_QUOTA;
  const auto used = json_integer(quota, "usage");
  if (!response.ok || limit < 0 || used < 0) return {0, 0};
  return lenient_usage_of_quota(*limit, *used);
}

bool GDriveConnection::in_revisions_view(const std::string& path) {
  return is_revisions_path(path);
}

std::optional<RepoObject> GDriveConnection::ro_from_json(const Json& record) {
  const auto name = json_text(record, "name");
  const auto id = json_text(record, "id");
  const auto type = json_text(record, "mimeType");
  const auto time = json_text(record, "modifiedTime");
  const auto size = size_of(record);
  if (!name || !id || !type || !time || !size) return std::nullopt;

  RepoObject entry;
  entry.name = *name;
  entry.id = *id;
  entry.isdir = type == FOLDER_TYPE ? KIND_FOLDER : KIND_FILE;
  entry.size = *size;
  entry.mtime = parseIso8601Time(*time);
  const Json& parents = json_array(record, "parents");
  if (!parents.empty() && parents[0].is_string()) entry.parent_id = parents[0];
  entry.permissions = LISTED_PERMISSIONS;
  // What the user may do is in the capabilities: the service lists the permissions only to those
  // who may share the item.
  if (json_member(json_member(record, "capabilities"), "canEdit") == false) {
    entry.permissions = entry.isdir == KIND_FOLDER ? 0555 : 0444;
  }
  if (entry.isdir == KIND_FOLDER || !contains(*type, DOCUMENT_TYPE_MARK)) return entry;

  const auto link = json_text(record, "webViewLink");
  if (!link) return std::nullopt;
  entry.name += SHORTCUT_ENDING;
  entry.cache_file = shortcut_text(*link);
  entry.size = entry.cache_file.size();
  return entry;
}

// --- Listing ---

ConnectionResult GDriveConnection::listdir(const std::string& path, const std::string& id,
                                           std::vector<RepoObject>& entries) {
  const RevisionsListing view(path, id);
  if (view.file_id()) return listRevisions(*view.file_id(), entries);
  const std::optional<Location> location = locate(view.path(), view.inside());
  if (!location) return GENERIC_ERROR;

  const bool is_root = view.path().empty();
  const std::string folder_id = is_root                  ? root_object_id()
                                : location->path.empty() ? location->team_drive
                                                         : id;
  if (folder_id == TEAM_DRIVES_ID) return listTeamDrives(entries);
  log_listing(location->path);

  HTTPConnectionRequest request(files_url(), WHOLE_RECORD);
  request.query["pageSize"] = "1000";
  request.query["q"] = children_query(folder_id);
  if (!location->team_drive.empty()) {
    request.query["corpora"] = "teamDrive";
    request.query["includeTeamDriveItems"] = "true";
    request.query["teamDriveId"] = location->team_drive;
  }
  std::vector<RepoObject> records;
  const ConnectionResult result = list_pages(request, "files", ro_from_json, records);
  if (!result.success()) return result;
  for (RepoObject& entry : newest_of_each_name(std::move(records))) {
    entries.push_back(view.shown(std::move(entry)));
  }

  if (is_root && is_account_root(folder_id)) {
    if (view.shows_top_folder()) entries.push_back(view.top_folder(REVISIONS_FOLDER_ID));
    entries.push_back(shared_with_me_folder());
    if (!mofs_v5) {
      entries.push_back(virtual_folder(basename_from_path(TEAM_DRIVES_PATH), TEAM_DRIVES_ID));
    }
  }
  return SUCCESS;
}

std::optional<GDriveConnection::Location> GDriveConnection::locate(const std::string& path,
                                                                   bool in_view) {
  if (!mounted_team_drive_.empty()) return Location{mounted_team_drive_, path};
  const bool drives_are_root = root_set && mountpoint == TEAM_DRIVES_PATH;
  const std::string drives(drives_are_root ? "" : TEAM_DRIVES_PATH);
  if (!path.starts_with(drives + "/")) return Location{"", path};

  const std::string top = (in_view ? REVISIONS_PATH : "") + drives;
  // A folder of the user's may have that name too.
  const std::optional<RepoObject> folder = drives_are_root ? std::nullopt : stored_entry(top);
  if (folder && folder->id != TEAM_DRIVES_ID) return Location{"", path};

  const std::string drive = "/" + teamDriveFromPath(path.substr(drives.size()));
  const std::optional<RepoObject> stored = stored_entry(top + drive);
  if (!stored) return std::nullopt;
  return Location{stored->id, path.substr(drives.size() + drive.size())};
}

std::string GDriveConnection::teamDriveFromPath(const std::string& path) {
  return container_from_path(path);
}

std::string GDriveConnection::children_query(const std::string& id) {
  if (id != SHARED_WITH_ME_ID) return "'" + id + "' in parents and trashed = false";
  std::lock_guard lock(root_id_mutex);
  return "sharedWithMe = true and trashed = false and not '" + account_root_id + "' in parents";
}

bool GDriveConnection::is_account_root(const std::string& id) {
  std::lock_guard lock(root_id_mutex);
  return id == account_root_id || id == ROOT_ALIAS;
}

ConnectionResult GDriveConnection::listTeamDrives(std::vector<RepoObject>& entries) {
  const HTTPConnectionRequest request(api_origin + "/drive/v3/teamdrives",
                                      {{"fields", "*"}, {"pageSize", "100"}});
  return list_pages(request, "teamDrives", team_drive_from_json, entries);
}

ConnectionResult GDriveConnection::listRevisions(const std::string& file_id,
                                                 std::vector<RepoObject>& entries) {
  const HTTPConnectionRequest request(
      files_url(file_id) + "/revisions",
      {{"fields", "kind,nextPageToken,revisions(id,modifiedTime,originalFilename,size)"}});
  return list_pages(request, "revisions", std::bind_front(revision_from_json, file_id), entries);
}

ConnectionResult GDriveConnection::list_pages(HTTPConnectionRequest request, const char* key,
                                              const RecordReader& read,
                                              std::vector<RepoObject>& entries) {
  std::vector<RepoObject> found;
  for (PageTokens tokens;;) {
    const HTTPConnectionResponse response = perform(request);
    if (!response.ok) return drive_result(response);
    const Json page = response.json();
    if (!is_whole_page(page, key) || !append_entries(page, key, read, found)) {
      return GENERIC_ERROR;
    }
    const std::optional<std::string> token = tokens.next(page, "nextPageToken");
    if (!token) return GENERIC_ERROR;
    if (token->empty()) break;
    request.query["pageToken"] = *token;
  }
  std::ranges::move(found, std::back_inserter(entries));
  return SUCCESS;
}

ConnectionResult GDriveConnection::listdirfull(std::vector<RepoObject>& entries,
                                               const std::string& page_token) {
  HTTPConnectionRequest request(
      files_url(), {{"fields",
                     "files(name,size,mimeType,modifiedTime,id,capabilities,parents,trashed,"
                     "webViewLink),nextPageToken,incompleteSearch"},
                    {"pageSize", "10"},
                    {"q", "trashed=false"}});
  if (!page_token.empty()) request.query["pageToken"] = page_token;
  const HTTPConnectionResponse response = perform(request);
  log_http("made request: ", page_token);
  if (!response.ok) return drive_result(response);
  log_http(response.body);
  const Json page = response.json();
  std::vector<RepoObject> records;
  if (!is_whole_page(page, "files") || !append_entries(page, "files", ro_from_json, records)) {
    return GENERIC_ERROR;
  }
  std::ranges::move(newest_of_each_name(std::move(records)), std::back_inserter(entries));
  return SUCCESS;
}

// --- Transfers and changes ---

ConnectionResult GDriveConnection::download_request(const std::string&, const std::string& key,
                                                    HTTPConnectionRequest& request) {
  const std::optional<RevisionId> version = RevisionId::parse(key);
  request.url =
      version ? files_url(version->file) + "/revisions/" + version->revision : files_url(key);
  request.query = {{"alt", "media"}, {"supportsTeamDrives", "true"}};
  return SUCCESS;
}

ConnectionResult GDriveConnection::upload(const std::string& path, const std::string& id,
                                          const std::string& parent_id,
                                          std::shared_ptr<CacheFD> file, CancelFlag* cancel) {
  const std::string name = basename_from_path(path);
  Json metadata = {{"modifiedTime", iso8601_time_t(file->mtime())}, {"name", name}};
  if (const std::string type = media_type_of(name); !type.empty()) metadata["mimeType"] = type;

  HTTPConnectionRequest request(content_origin + "/upload/drive/v3/files", WHOLE_RECORD);
  request.query["uploadType"] = "multipart";
  if (!is_service_id(id)) {
    request.method = "POST";
    metadata["parents"] = Json::array({parent_id});
  } else {
    request.method = "PATCH";
    request.url += "/" + id;
  }
  attach_related(request, {path, file, cancel}, metadata);

  const HTTPConnectionResponse response = perform(request);
  if (!response.ok && !response.cancelled && response.status != 404) {
    log_http("Upload error: ", response.body);
  }
  // The service takes content for a file that someone has put in the trash, where nobody sees it.
  return json_flag(response.json(), "trashed") ? NOT_FOUND : entry_result(response);
}

ConnectionResult GDriveConnection::mkdir(const std::string& name, const std::string& parent,
                                         int64_t mtime) {
  HTTPConnectionRequest request(files_url(), WHOLE_RECORD);
  request.method = "POST";
  request.json_body = {{"mimeType", FOLDER_TYPE},
                       {"modifiedTime", iso8601_time_t(mtime)},
                       {"name", name},
                       {"parents", Json::array({parent})}};
  return entry_result(perform(request));
}

ConnectionResult GDriveConnection::rename(const std::string&, const std::string& id,
                                          const std::string& from_parent, const std::string& to,
                                          const std::string& to_parent, bool) {
  HTTPConnectionRequest request(files_url(id), WHOLE_RECORD);
  std::string name = basename_from_path(to);
  // The ending of a shortcut file is the volume's, and no part of the document's title. Any other
  // file or folder keeps its whole name.
  if (const std::string title = without_shortcut_ending(name); title != name) {
    const ConnectionResult current = entry_result(perform(request));
    if (!current.success()) return current;
    if (current.ro().is_shortcut()) name = title;
  }

  request.method = "PATCH";
  request.json_body = {{"name", name}};
  if (to_parent != from_parent) {
    request.query["addParents"] = to_parent;
    request.query["removeParents"] = from_parent;
  }
  return entry_result(perform(request));
}

ConnectionResult GDriveConnection::unlink(const std::string&, const std::string& id, bool) {
  HTTPConnectionRequest request(files_url(id), {{"supportsTeamDrives", "true"}});
  request.method = "PATCH";
  request.json_body = {{"trashed", true}};
  return drive_result(perform(request));
}

std::string GDriveConnection::files_url(const std::string& id) const {
  return api_origin + "/drive/v3/files" + (id.empty() ? "" : "/" + id);
}
