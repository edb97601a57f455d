// Listings: folders, the libraries of SharePoint sites, a file's versions, and changes.
#include <algorithm>

#include "backends/cloud_drives/onedrive_connection.h"
#include "backends/entries.h"
#include "backends/revisions_view.h"
#include "backends/xml_reply.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"

namespace {

constexpr Milliseconds SITE_DISCOVERY_PAUSE = 2s;
// As in https://tenant/_api/v2.0; any other site has a path of its own.
constexpr int SLASHES_OF_ROOT_SITE = 4;

HTTPConnectionRequest interactive_request(const std::string& url) {
  HTTPConnectionRequest request(url);
  request.interactive = true;
  return request;
}

// The service answered in good order, and has no list to give.
bool holds_no_list(const HTTPConnectionResponse& response) {
  const Json reply = response.json();
  return response.ok && reply.is_object() && !reply.contains("value");
}

void hide_members(Json& value, const char* name) {
  if (!value.is_structured()) return;
  if (const auto address = json_text(value, name)) value[name] = loggable_url(*address, true);
  for (Json& inner : value) hide_members(inner, name);
}

}  // namespace

bool OneDriveConnection::in_revisions_view(const std::string& path) {
  return is_revisions_path(path);
}

ConnectionResult OneDriveConnection::listdir(const std::string& path, const std::string& id,
                                             std::vector<RepoObject>& entries) {
  const RevisionsListing view(path, id);
  if (view.file_id()) return listRevisions(view.path(), *view.file_id(), entries);

  // A chosen remote root is a folder like any other.
  const bool is_account_root = root_object_id() == ROOT_ITEM && (id.empty() || id == ROOT_ITEM);
  if (is_account_root && option("type") == "sharepoint") {
    return listdir_sharepoint(view.path(), entries);
  }

  const ConnectionResult result = list_children(id, view, entries);
  if (result.success() && is_account_root) {
    entries.push_back(shared_with_me_folder());
    if (view.shows_top_folder()) entries.push_back(view.top_folder());
  }
  return result;
}

ConnectionResult OneDriveConnection::read_pages(HTTPConnectionRequest request,
                                                HTTPConnectionResponse page,
                                                const RecordReader& read,
                                                std::vector<RepoObject>& entries) {
  for (PageTokens links; page.ok; page = perform(request)) {
    const Json reply = page.json();
    if (!append_required_entries(reply, "value", read, entries)) return GENERIC_ERROR;

    const std::optional<std::string> next = links.next(reply, "@odata.nextLink");
    if (!next) return GENERIC_ERROR;
    if (next->empty()) return SUCCESS;
    // A page elsewhere would not get the token, and one that needs none is no page of ours.
    if (!is_token_origin(*next)) return GENERIC_ERROR;
    request.url = *next;
  }
  return result_of(page);
}

ConnectionResult OneDriveConnection::list_children(const std::string& id,
                                                   const RevisionsListing& view,
                                                   std::vector<RepoObject>& entries) {
  const ItemId folder = split_folder_id(id);
  const HTTPConnectionRequest request =
      interactive_request(folder.item == SHARED_WITH_ME_ID ? api_base + "/drive/view.sharedWithMe"
                                                           : item_url(folder) + "/children");
  const auto read = [&](const Json& item) -> std::optional<RepoObject> {
    const std::optional<RepoObject> entry = ro_from_json(item);
    if (!entry) return std::nullopt;
    return entry->name == ".DS_Store" ? RepoObject() : view.shown(*entry);
  };
  return read_pages(request, perform(request), read, entries);
}

ConnectionResult OneDriveConnection::listRevisions(const std::string& path, const std::string& id,
                                                   std::vector<RepoObject>& entries) {
  const ItemId file = split_id(id);
  const HTTPConnectionRequest request(item_url(file) + "/versions");
  const HTTPConnectionResponse first_page = perform(request);
  if (holds_no_list(first_page)) return SUCCESS;
  const auto read = [&](const Json& version) { return ro_from_version_json(version, path, file); };
  return read_pages(request, first_page, read, entries);
}

RecordReader OneDriveConnection::library_reader(const std::string& name_prefix) {
  return [this, name_prefix](const Json& drive) {
    std::optional<RepoObject> library = ro_from_drive_json(drive);
    if (library) library->name.insert(0, name_prefix);
    return library;
  };
}

ConnectionResult OneDriveConnection::listdir_sharepoint(const std::string& path,
                                                        std::vector<RepoObject>& entries) {
  if (!path.empty()) return GENERIC_ERROR;
  const HTTPConnectionRequest request = interactive_request(api_base + "/drives");
  const ConnectionResult own = read_pages(request, perform(request), library_reader(""), entries);
  if (!own.success()) return own;

  sleep_for(SITE_DISCOVERY_PAUSE);
  if (std::ranges::count(api_base, '/') != SLASHES_OF_ROOT_SITE) return SUCCESS;
  return list_sub_sites(entries);
}

ConnectionResult OneDriveConnection::list_sub_sites(std::vector<RepoObject>& entries) {
  const std::string host = option("host");
  const HTTPConnectionResponse sites = perform(HTTPConnectionRequest(
      host + (contains(host, "/_api") ? "" : "/_api") + "/site/rootWeb/webinfos"));
  if (!sites.ok) return sites.judged_nothing() ? result_of(sites) : SUCCESS;

  // The user name of such an account is the tenant's address, with a final "/".
  std::string tenant = option("username");
  if (!tenant.empty()) tenant.pop_back();

  // A list that can't be read may leave out any library, with the files cached from it.
  const XmlReply reply(sites.body);
  const XmlElement feed = reply.root("feed");
  if (!feed) return GENERIC_ERROR;
  for (const XmlElement& site : feed.children("entry")) {
    const XmlElement properties = site.child("content").child("properties");
    const std::string title = properties.text("Title");
    const std::string site_path = properties.text("ServerRelativeUrl");
    if (title.empty() || !site_path.starts_with('/')) continue;

    const HTTPConnectionRequest request(tenant + URLEscapeString(site_path) + "/_api/v2.0/drives");
    const HTTPConnectionResponse first_page = perform(request);
    const bool is_refused = !first_page.ok && !first_page.judged_nothing();
    if (is_refused || holds_no_list(first_page)) continue;
    const ConnectionResult listed =
        read_pages(request, first_page, library_reader(title + " - "), entries);
    if (!listed.success()) return listed;
  }
  return SUCCESS;
}

ConnectionResult OneDriveConnection::list_changes(std::vector<RepoObject>& entries,
                                                  std::string* token) {
  // A link from a reply is followed only on the host that the token is for, as a further page is.
  if (is_address(*token) && !is_token_origin(*token)) return GENERIC_ERROR;
  const HTTPConnectionResponse response = perform(interactive_request(
      is_address(*token) ? *token : drive_url(drive_id) + "/root/oneDrive.delta?token=" + *token));
  if (!response.ok) return GENERIC_ERROR;

  const Json reply = response.json();
  Json shown = reply;
  hide_members(shown, DOWNLOAD_ADDRESS);
  log_http(dump_json(shown).value_or(""));

  if (append_entries(reply, "value", ro_from_json, entries)) {
    *token = json_text(reply, "@odata.deltaLink").value_or(*token);
  }
  return GENERIC_ERROR;
}
