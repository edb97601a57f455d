#include "support/cloud_drives/onedrive_stand_in.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_format.h"

namespace {

constexpr size_t LARGEST_SINGLE_UPLOAD = 4 << 20;
constexpr size_t CHUNK_UNIT = 320 << 10;

const char* token_path_of(const std::string& type) {
  return type == "onedrive" ? "/oauth20_token.srf" : "/common/oauth2/token";
}

constexpr char DRIVE_PREFIX[] = "drive-";

constexpr char NO_SUCH_DRIVE[] =
    "The provided drive id appears to be malformed, or does not represent a valid drive.";
constexpr char MOVE_BETWEEN_DRIVES[] = "Items can't be moved between drives.";

}  // namespace

OneDriveStandIn::OneDriveStandIn(std::string type)
    : DriveStandIn(token_path_of(type), ItemTree("TOP", "ITEM!")),
      type_(std::move(type)),
      api_path_(type_ == "onedrive" ? "/v1.0" : "/_api/v2.0") {
  items_.ignores_case = true;
  items_.root().name = "Documents";
}

Options OneDriveStandIn::options() const {
  Options options = {{"type", type_}, {"tokenUrl", url() + token_path_of(type_)}};
  if (type_ == "onedrive") {
    options["apiUrl"] = url();
  } else {
    options["host"] = type_ == "sharepoint" ? url() : url() + api_path_ + "/me";
    options["username"] = url() + "/";
  }
  return options;
}

std::string OneDriveStandIn::add_library(const std::string& name, const std::string& site_path,
                                         const std::string& site_title) {
  const LockedItems locked = items();
  Item& top = locked->add_folder("", name);
  top.facts = {{"site", site_path}, {"title", site_title}};
  return top.id;
}

std::string OneDriveStandIn::add_shared_folder(const std::string& name) {
  const LockedItems locked = items();
  Item& top = locked->add_folder("", "");
  top.facts["shares"] = "all";
  return locked->add_folder(top.id, name).id;
}

void OneDriveStandIn::serve(const Request& request, Response& response) {
  // The service documents that such a request may be refused.
  if (is_public(request) && request.has_header("Authorization")) throw RefusedWith{401};
  std::vector<std::string> at;
  if (is_call(request, "GET", "/at/*/*/*", &at)) {
    if (at[0] != concat(SECRET, address_age_)) throw RefusedWith{401};
    const Item* file = items_.find(at[1]);
    if (file) reply_content(request, response, file->revision(at[2])->content);
  } else if (request.method == "PUT" && sessions_.contains(request.path)) {
    take_chunk(sessions_.at(request.path), request, response);
  } else if (request.method == "DELETE" && sessions_.erase(request.path)) {
    response.status = 204;
  } else if (request.path.starts_with(api_path_ + "/drives/")) {
    serve_item(request, response);
  } else if (const std::string own = api_path_ + "/drive/items/"; request.path.starts_with(own)) {
    Request in_own_drive = request;
    in_own_drive.path = concat(api_path_, "/drives/", drive_of(items_.root()), "/items/",
                               request.path.substr(own.size()));
    serve_item(in_own_drive, response);
  } else {
    serve_account(request, response);
  }
}

void OneDriveStandIn::serve_account(const Request& request, Response& response) {
  std::vector<std::string> site;
  if (is_call(request, "GET", api_path_ + "/drive")) {
    reply_json(response, {{"id", drive_of(items_.root())},
                          {"quota", {{"total", quota.load()}, {"remaining", quota - used}}}});
  } else if (is_call(request, "GET", api_path_ + "/drive/view.sharedWithMe")) {
    reply_list(request, response, shared_items());
  } else if (is_call(request, "GET", api_path_ + "/drives")) {
    reply_list(request, response, libraries_of(""));
  } else if (is_call(request, "GET", "/*/_api/v2.0/drives", &site)) {
    reply_list(request, response, libraries_of("/" + site[0]));
  } else if (is_call(request, "DELETE", api_path_ + "/drive/root:/*", &site)) {
    // An entry of the root, by its name.
    const Item* entry = items_.child(items_.root().id, site[0]);
    if (!entry) throw RefusedWith{404};
    items_.remove(*entry);
    response.status = 204;
  } else if (is_call(request, "GET", "/_api/site/rootWeb/webinfos")) {
    response.status = 200;
    response.set_content(site_feed(), "application/atom+xml");
  }
}

void OneDriveStandIn::serve_item(const Request& request, Response& response) {
  std::vector<std::string> at;
  const auto is = [&](const char* method, const char* rest) {
    return is_call(request, method, api_path_ + "/drives/*/items/*" + rest, &at);
  };
  const auto item = [&]() -> Item& { return item_in(at[0], ReplaceString(at[1], ":", "")); };

  if (is("GET", "/children")) {
    Json records = Json::array();
    for (const Item* child : items_.children(item().id)) records.push_back(record_of(*child));
    reply_list(request, response, records);
  } else if (is("GET", "/versions")) {
    reply_list(request, response, versions_of(item()));
  } else if (is("GET", "/content")) {
    response.set_redirect(address_of(item(), item().revisions.back()));
  } else if (is("GET", "/versions/*/content")) {
    response.set_redirect(address_of(item(), *item().revision(at[2])));
  } else if (is("POST", "/children")) {
    reply_json(response, make_folder(item(), Json::parse(request.body)), 201);
  } else if (is("PUT", "/content")) {
    reply_json(response, store(item().parent_id, item().name, request.body));
  } else if (is("PUT", "/children/*/content")) {
    if (!request.has_header("Content-Length")) throw RefusedWith{411};
    if (request.body.size() > LARGEST_SINGLE_UPLOAD) throw RefusedWith{413};
    reply_json(response, store(item().id, at[2], request.body), 201);
  } else if (is("POST", "/*/upload.createSession") && at[1].ends_with(':') &&
             at[2].ends_with(':')) {
    if (Json::parse(request.body).at("item").at("@name.conflictBehavior") != "replace") {
      throw RefusedWith{409};
    }
    reply_json(response, open_session({item().id, at[2].substr(0, at[2].size() - 1)}));
  } else if (is("POST", "/upload.createSession")) {
    reply_json(response, open_session({item().parent_id, item().name}));
  } else if (is("PATCH", "")) {
    reply_json(response, move(item(), Json::parse(request.body)));
  } else if (is("DELETE", "")) {
    items_.remove(item());
    response.status = 204;
  }
}

Item& OneDriveStandIn::item_in(const std::string& drive, const std::string& id) {
  const Item* top = drive.starts_with(DRIVE_PREFIX)
                        ? items_.find(drive.substr(std::string_view(DRIVE_PREFIX).size()))
                        : nullptr;
  if (!top || !top->parent_id.empty()) throw graph_refusal(400, "invalidRequest", NO_SUCH_DRIVE);
  Item* item = items_.find(id == "root" ? top->id : id);
  if (!item || drive_of(*item) != drive) throw RefusedWith{404};
  return *item;
}

DriveStandIn::RefusedWith OneDriveStandIn::graph_refusal(int status, const std::string& code,
                                                         const std::string& message) {
  return {status, code, {{"error", {{"code", code}, {"message", message}}}}};
}

OneDriveStandIn::Json OneDriveStandIn::make_folder(const Item& parent, const Json& body) {
  const std::string name = body.at("name");
  if (!body.at("folder").is_object()) throw RefusedWith{400};
  const Item* taken = items_.child(parent.id, name);
  if (!taken) return record_of(items_.add_folder(parent.id, name, now_seconds()));
  if (!taken->is_folder || body.at("@name.conflictBehavior") != "replace") throw RefusedWith{409};
  return record_of(*taken);
}

OneDriveStandIn::Json OneDriveStandIn::move(Item& item, const Json& body) {
  std::string folder_id = item.parent_id;
  if (body.contains("parentReference")) {
    const Json& parent = body["parentReference"];
    const std::string drive = parent.value("driveId", drive_of(item));
    folder_id = item_in(drive, parent.at("id")).id;
    if (drive != drive_of(item)) throw graph_refusal(400, "invalidRequest", MOVE_BETWEEN_DRIVES);
  }
  const Item* taken = items_.child(folder_id, body.at("name"));
  if (taken && taken != &item) throw RefusedWith{409};
  item.parent_id = folder_id;
  item.name = body.at("name");
  return record_of(item);
}

OneDriveStandIn::Json OneDriveStandIn::store(const std::string& folder_id, const std::string& name,
                                             const std::string& content) {
  Item* file = items_.child(folder_id, name);
  if (!file) return record_of(items_.add_file(folder_id, name, content, now_seconds()));
  if (file->is_folder) throw RefusedWith{409};
  file->write(content, now_seconds());
  return record_of(*file);
}

OneDriveStandIn::Json OneDriveStandIn::open_session(Session session) {
  const std::string path = concat("/at/", SECRET, "/session", sessions_.size());
  sessions_[path] = std::move(session);
  return {{"uploadUrl", elsewhere() + path}};
}

void OneDriveStandIn::take_chunk(Session& session, const Request& request, Response& response) {
  size_t first = 0, last = 0, total = 0;
  const std::string range = request.get_header_value("Content-Range");
  if (sscanf(range.c_str(), "bytes %zu-%zu/%zu", &first, &last, &total) != 3 || last >= total ||
      last + 1 - first != request.body.size() || session.total.value_or(total) != total ||
      (last + 1 < total && request.body.size() % CHUNK_UNIT != 0)) {
    throw RefusedWith{400};
  }
  if (first != session.content.size()) throw RefusedWith{416};
  session.total = total;
  session.content += request.body;
  if (last + 1 < total) return reply_json(response, {{"expirationDateTime", "soon"}}, 202);
  reply_json(response, store(session.folder_id, session.name, session.content), 201);
}

void OneDriveStandIn::reply_list(const Request& request, Response& response,
                                 const Json& records) const {
  const Page page =
      page_of(records, parse_number<size_t>(request.get_param_value("skip")).value_or(0));
  Json reply = {{"value", page.records}};
  if (page.next) {
    reply["@odata.nextLink"] = concat(pages_elsewhere ? elsewhere() : url(),
                                      quote_uri(request.path), "?skip=", *page.next);
  }
  reply_json(response, reply);
}

std::string OneDriveStandIn::site_feed() {
  std::map<std::string, std::string> titles;
  for (Item* top : items_.children("")) titles[top->facts["site"]] = top->facts["title"];
  titles.erase("");
  std::string feed = "<?xml version=\"1.0\"?><feed><entry><content/></entry>";
  for (const auto& [path, title] : titles) {
    feed += concat("<entry><title/><content><m:properties><d:ServerRelativeUrl>", path,
                   "</d:ServerRelativeUrl><d:Title>", ReplaceString(title, "&", "&amp;"),
                   "</d:Title></m:properties></content></entry>");
  }
  return feed + "</feed>";
}

OneDriveStandIn::Json OneDriveStandIn::libraries_of(const std::string& site_path) {
  std::vector<Item*> tops = items_.children("");
  tops.insert(tops.begin(), &items_.root());
  Json records = Json::array();
  for (Item* top : tops) {
    if (top->facts["site"] != site_path || top->facts.contains("shares")) continue;
    records.push_back({{"id", drive_of(*top)}, {"name", top->name}});
  }
  return records;
}

OneDriveStandIn::Json OneDriveStandIn::shared_items() {
  Json records = Json::array();
  for (const Item* top : items_.children("")) {
    if (!top->facts.contains("shares")) continue;
    for (const Item* item : items_.children(top->id)) {
      records.push_back({{"id", "LINK"}, {"name", item->name}, {"remoteItem", record_of(*item)}});
    }
  }
  return records;
}

OneDriveStandIn::Json OneDriveStandIn::versions_of(const Item& file) {
  Json records = Json::array();
  for (const Revision& revision : file.revisions) {
    records.push_back({{"id", revision.id},
                       {"size", revision.content.size()},
                       {"lastModifiedDateTime", iso8601_time_t_no_milliseconds(revision.mtime)},
                       {"@content.downloadUrl", address_of(file, revision)}});
  }
  return records;
}

OneDriveStandIn::Json OneDriveStandIn::record_of(const Item& item) {
  Json record = {{"id", item.id},
                 {"name", item.name},
                 {"size", item.content.size()},
                 {"lastModifiedDateTime", iso8601_time_t(item.mtime)},
                 {"parentReference", {{"id", item.parent_id}, {"driveId", drive_of(item)}}},
                 {item.is_folder ? "folder" : "file", Json::object()}};
  if (!item.is_folder) record["@content.downloadUrl"] = address_of(item, item.revisions.back());
  return record;
}

std::string OneDriveStandIn::drive_of(const Item& item) {
  return item.parent_id.empty() ? DRIVE_PREFIX + item.id : drive_of(*items_.find(item.parent_id));
}

std::string OneDriveStandIn::address_of(const Item& file, const Revision& revision) const {
  return concat(elsewhere(), "/at/", SECRET, address_age_, "/", file.id, "/", revision.id);
}
