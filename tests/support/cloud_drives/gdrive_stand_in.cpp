#include "support/cloud_drives/gdrive_stand_in.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_format.h"

namespace {

constexpr char TOKEN_PATH[] = "/oauth2/v4/token";
constexpr char FOLDER_TYPE[] = "application/vnd.google-apps.folder";
constexpr char DOCUMENT_TYPE[] = "application/vnd.google-apps.document";

// Keys of Item::facts.
constexpr char LINK[] = "link";
constexpr char SHARED[] = "shared";
constexpr char READ_ONLY[] = "read only";
constexpr char TEAM_DRIVE[] = "team drive";

int64_t mtime_in(const nlohmann::json& metadata) {
  return metadata.contains("modifiedTime") ? parseIso8601Time(metadata["modifiedTime"])
                                           : now_seconds();
}

bool is_set(const httplib::Request& request, const char* flag) {
  return request.get_param_value(flag) == "true";
}

}  // namespace

GDriveStandIn::GDriveStandIn() : DriveStandIn(TOKEN_PATH, ItemTree(ROOT_ID, "g")) {}

Options GDriveStandIn::options() const {
  return {{"type", "gdrive"}, {"apiUrl", url()}, {"tokenUrl", url() + TOKEN_PATH}};
}

std::string GDriveStandIn::add_document(const std::string& name, const std::string& link) {
  const LockedItems tree = items();
  Item& document = tree->add_file(ROOT_ID, name, "");
  document.facts[LINK] = link;
  return document.id;
}

std::string GDriveStandIn::add_team_drive(const std::string& name) {
  const LockedItems tree = items();
  Item& drive = tree->add_folder("", name);
  drive.facts[TEAM_DRIVE];
  return drive.id;
}

std::string GDriveStandIn::add_shared_file(const std::string& name, const std::string& content,
                                           bool writable) {
  const LockedItems tree = items();
  Item& file = tree->add_file("", name, content);
  file.facts[SHARED];
  if (!writable) file.facts[READ_ONLY];
  return file.id;
}

void GDriveStandIn::serve(const Request& request, Response& response) {
  std::vector<std::string> ids;
  const auto is = [&](const char* method, const char* pattern) {
    return is_call(request, method, pattern, &ids);
  };
  const auto is_about_item = [&](const char* method, const char* pattern) {
    return is(method, pattern) && visible_item(request, ids[0]);
  };
  const auto item = [&]() -> Item& { return *visible_item(request, ids[0]); };
  const auto upload_parts = [&] {
    if (request.get_param_value("uploadType") != "multipart") throw std::invalid_argument("type");
    return google_upload_parts(request);
  };

  if (is("GET", "/drive/v3/about")) {
    const Json figures = {{"limit", concat(quota.load())}, {"usage", concat(used.load())}};
    reply_json(response, {{"storageQuota", figures}});
  } else if (is("GET", "/drive/v3/teamdrives")) {
    list_team_drives(request, response);
  } else if (is("GET", "/drive/v3/files")) {
    list_files(request, response);
  } else if (is("POST", "/drive/v3/files")) {
    create(request, response, Json::parse(request.body), "");
  } else if (is("POST", "/upload/drive/v3/files")) {
    const auto parts = upload_parts();
    create(request, response, Json::parse(parts.at(0).content), parts.at(1).content);
  } else if (is_about_item("PATCH", "/upload/drive/v3/files/*")) {
    if (item().facts.contains(READ_ONLY))
      return refuse(response, 403, "insufficientFilePermissions");
    const auto parts = upload_parts();
    const Json metadata = Json::parse(parts.at(0).content);
    if (item().is_folder || metadata.contains("parents")) {
      return refuse(response, 403, "fieldNotWritable");
    }
    item().write(parts.at(1).content, mtime_in(metadata));
    change(request, response, item(), metadata);
  } else if (is_about_item("PATCH", "/drive/v3/files/*")) {
    if (item().facts.contains(READ_ONLY))
      return refuse(response, 403, "insufficientFilePermissions");
    change(request, response, item(), Json::parse(request.body));
  } else if (is_about_item("GET", "/drive/v3/files/*")) {
    get(request, response, item());
  } else if (is("GET", "/drive/v3/files/*/revisions") && items_.find(ids[0])) {
    list_revisions(request, response, *items_.find(ids[0]));
  } else if (is_about_item("GET", "/drive/v3/files/*/revisions/*") && item().revision(ids[1])) {
    reply_content(request, response, item().revision(ids[1])->content);
  } else {
    refuse(response, 404, "notFound");
  }
}

void GDriveStandIn::list_files(const Request& request, Response& response) {
  const std::string query = request.get_param_value("q");
  const std::string drive = request.get_param_value("teamDriveId");
  if (!drive.empty()) {
    if (request.get_param_value("corpora") != "teamDrive" ||
        !is_set(request, "includeTeamDriveItems") || !is_set(request, "supportsTeamDrives")) {
      return refuse(response, 403, "includeTeamDriveItemsRequired");
    }
    const Item* top = items_.find(drive);
    if (!top || !top->facts.contains(TEAM_DRIVE)) return refuse(response, 404, "notFound");
  }

  Json records = Json::array();
  if (query ==
      concat("sharedWithMe = true and trashed = false and not '", ROOT_ID, "' in parents")) {
    for (const Item* item : items_.children("")) {
      if (item->facts.contains(SHARED)) records.push_back(record_of(*item));
    }
    return reply_page(request, response, "files", records);
  }
  constexpr std::string_view CHILDREN = "' in parents and trashed = false";
  if (!query.starts_with('\'') || !query.ends_with(CHILDREN)) {
    return refuse(response, 400, "invalid");
  }
  const Item* folder = visible_item(request, query.substr(1, query.size() - 1 - CHILDREN.size()));
  if (!folder) return refuse(response, 404, "notFound");
  if (team_drive_of(*folder) == drive) {
    for (const Item* item : items_.children(folder->id)) records.push_back(record_of(*item));
  }
  reply_page(request, response, "files", records);
}

void GDriveStandIn::list_team_drives(const Request& request, Response& response) {
  Json records = Json::array();
  for (const Item* top : items_.children("")) {
    if (top->facts.contains(TEAM_DRIVE)) records.push_back({{"id", top->id}, {"name", top->name}});
  }
  reply_page(request, response, "teamDrives", records);
}

void GDriveStandIn::list_revisions(const Request& request, Response& response, const Item& file) {
  Json records = Json::array();
  for (const Revision& revision : file.revisions) {
    records.push_back({{"id", revision.id},
                       {"modifiedTime", iso8601_time_t(revision.mtime)},
                       {"originalFilename", file.name},
                       {"size", concat(revision.content.size())}});
  }
  reply_page(request, response, "revisions", records);
}

void GDriveStandIn::get(const Request& request, Response& response, const Item& item) {
  if (request.get_param_value("alt") != "media") return reply_json(response, record_of(item));
  if (item.is_folder || item.facts.contains(LINK)) {
    return refuse(response, 403, "fileNotDownloadable");
  }
  reply_content(request, response, item.content);
}

void GDriveStandIn::create(const Request& request, Response& response, const Json& metadata,
                           const std::string& content) {
  const Item* parent = visible_item(request, metadata.at("parents").at(0));
  if (!parent) return refuse(response, 404, "notFound");
  if (!parent->is_folder) return refuse(response, 403, "parentNotAFolder");
  const std::string name = metadata.at("name");
  reply_json(response,
             record_of(metadata.value("mimeType", "") == FOLDER_TYPE
                           ? items_.add_folder(parent->id, name, mtime_in(metadata))
                           : items_.add_file(parent->id, name, content, mtime_in(metadata))));
}

void GDriveStandIn::change(const Request& request, Response& response, Item& item,
                           const Json& metadata) {
  if (request.has_param("addParents")) {
    const Item* parent = visible_item(request, request.get_param_value("addParents"));
    const Item* previous = visible_item(request, request.get_param_value("removeParents"));
    if (!parent || !previous) return refuse(response, 404, "notFound");
    if (items_.is_inside(*parent, item)) return refuse(response, 400, "badRequest");
    if (item.parent_id != previous->id && item.parent_id != parent->id) {
      return refuse(response, 403, "cannotAddParent");
    }
    item.parent_id = parent->id;
  }
  item.name = metadata.value("name", item.name);
  reply_json(response, record_of(item));
  if (metadata.value("trashed", false)) items_.remove(item);
}

void GDriveStandIn::reply_page(const Request& request, Response& response, const char* key,
                               const Json& records) {
  const std::string token = request.get_param_value("pageToken");
  const Page page = page_of(records, token.empty() ? 0 : std::stoul(token));
  Json document = {{"kind", "drive#list"}, {key, page.records}};
  if (page.next) document["nextPageToken"] = concat(*page.next);
  reply_json(response, document);
}

void GDriveStandIn::refuse(Response& response, int status, const std::string& reason) {
  reply_json(response, google_error(status, reason), status);
}

Item* GDriveStandIn::visible_item(const Request& request, const std::string& id) {
  Item* item = items_.find(id == "root" ? ROOT_ID : id);
  const bool hidden =
      item && !team_drive_of(*item).empty() && !is_set(request, "supportsTeamDrives");
  return hidden ? nullptr : item;
}

std::string GDriveStandIn::team_drive_of(const Item& item) {
  if (!item.parent_id.empty()) return team_drive_of(*items_.find(item.parent_id));
  return item.facts.contains(TEAM_DRIVE) ? item.id : "";
}

DriveStandIn::Json GDriveStandIn::record_of(const Item& item) {
  Json record = {{"id", item.id},
                 {"name", item.name},
                 {"mimeType", item.is_folder ? FOLDER_TYPE : "application/octet-stream"},
                 {"modifiedTime", iso8601_time_t(item.mtime)}};
  if (!item.parent_id.empty()) record["parents"] = {item.parent_id};
  const bool may_edit = !item.facts.contains(READ_ONLY);
  record["capabilities"] = {{"canEdit", may_edit}, {"canShare", may_edit}};
  if (may_edit) record["permissions"] = Json::array({{{"role", "owner"}, {"type", "user"}}});
  if (!item.is_folder) record["size"] = concat(item.content.size());
  if (item.facts.contains(LINK)) {
    record["mimeType"] = DOCUMENT_TYPE;
    record["webViewLink"] = item.facts.at(LINK);
    record["size"] = "1024";
  }
  return record;
}
