#include "support/cloud_drives/box_stand_in.h"

#include <algorithm>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time_format.h"

namespace {

constexpr char TOKEN_PATH[] = "/api/oauth2/token";
constexpr size_t LARGEST_OFFSET = 10'000;
constexpr std::string_view MARKER_PREFIX = "after-";
// Ends the marker of the page that comes after an emptied one, and starts where that one did.
constexpr std::string_view EMPTIED = "-again";

// The service writes the time of its own zone.
std::string box_time(int64_t time) { return format_utc(time - 8 * 3600, "%FT%T-08:00"); }

}  // namespace

BoxStandIn::BoxStandIn() : DriveStandIn(TOKEN_PATH, ItemTree("0", "")) {
  items_.ignores_case = true;
}

Options BoxStandIn::options() const {
  return {{"type", "box"},
          {"tokenUrl", url() + TOKEN_PATH},
          {"apiUrl", url()},
          {"contentUrl", url() + "/upload"}};
}

bool BoxStandIn::can_store_name(const std::string& name) const {
  return name == trim_copy(name) && !contains(name, "\\");
}

void BoxStandIn::serve(const Request& request, Response& response) {
  std::vector<std::string> at;
  const auto is = [&](const char* method, const char* pattern) {
    return is_call(request, method, pattern, &at);
  };
  if (is("GET", "/2.0/users/me")) {
    reply_json(response, {{"space_amount", quota.load()}, {"space_used", used.load()}});
  } else if (is("GET", "/2.0/folders/*/items")) {
    reply_json(response, list_page(item_of("folders", at[0]), request));
  } else if (is("GET", "/2.0/files/*/versions")) {
    reply_json(response, {{"entries", earlier_versions(item_of("files", at[0]))}});
  } else if (is("GET", "/2.0/files/*/content")) {
    const std::string current = item_of("files", at[0]).revisions.back().id;
    const std::string version = request.get_param_value("version");
    response.set_redirect(concat(url(), "/d/", at[0], "/", version.empty() ? current : version));
  } else if (is("GET", "/d/*/*")) {
    const Revision* revision = item_of("files", at[0]).revision(at[1]);
    if (revision) reply_content(request, response, revision->content);
  } else if (is("POST", "/upload/api/2.0/files/content")) {
    reply_json(response, store(request, nullptr), 201);
  } else if (is("POST", "/upload/api/2.0/files/*/content")) {
    reply_json(response, store(request, &item_of("files", at[0])), 201);
  } else if (is("POST", "/2.0/folders")) {
    const Json place = Json::parse(request.body);
    const Item& folder = items_.add_folder(free_place(place), place.at("name"), now_seconds());
    reply_json(response, record_of(folder), 201);
  } else if (is("PUT", "/2.0/*/*")) {
    Item& item = item_of(at[0], at[1]);
    const Json place = Json::parse(request.body);
    item.parent_id = free_place(place, &item);
    item.name = place.at("name");
    reply_json(response, record_of(item));
  } else if (is("DELETE", "/2.0/*/*")) {
    const Item& item = item_of(at[0], at[1]);
    if (!items_.children(item.id).empty()) throw RefusedWith{400};
    items_.remove(item);
    response.status = 204;
  }
}

Item& BoxStandIn::item_of(const std::string& kind, const std::string& id) {
  Item* item = items_.find(id);
  if (!item || kind != (item->is_folder ? "folders" : "files")) throw RefusedWith{404};
  return *item;
}

std::string BoxStandIn::free_place(const Json& place, const Item* item) {
  const Item& folder = item_of("folders", place.at("parent").at("id"));
  if (!can_store_name(place.at("name"))) throw RefusedWith{400};
  const Item* taken = items_.child(folder.id, place.at("name"));
  if (taken && taken != item) throw RefusedWith{409};
  return folder.id;
}

BoxStandIn::Json BoxStandIn::store(const Request& request, Item* file) {
  const std::vector<BodyPart> parts = body_parts(request);
  const auto is_field = [](const std::string& name) {
    return [=](const BodyPart& part) { return contains(part.headers, " name=\"" + name + "\""); };
  };
  if (std::ranges::find_if(parts, is_field("attributes")) >
      std::ranges::find_if(parts, is_field("file"))) {
    throw RefusedWith{400, "metadata_after_file_contents"};
  }
  const Json attributes = Json::parse(form_field(request, "attributes"));
  const std::string content = form_field(request, "file");
  const int64_t mtime = parseIso8601Time(attributes.at("content_modified_at"));
  if (file) {
    file->write(content, mtime);
  } else {
    file = &items_.add_file(free_place(attributes), attributes.at("name"), content, mtime);
  }
  return {{"total_count", 1}, {"entries", Json::array({record_of(*file)})}};
}

BoxStandIn::Json BoxStandIn::list_page(const Item& folder, const Request& request) {
  const std::vector<Item*> children = items_.children(folder.id);
  const bool by_marker = request.get_param_value("usemarker") == "true";
  const size_t start = by_marker ? start_after(request.get_param_value("marker"))
                                 : std::stoul(request.get_param_value("offset"));
  if (!by_marker && start > LARGEST_OFFSET) throw RefusedWith{400, "invalid_parameter"};

  // Only the page's own records, since the folder may be large.
  const size_t end = std::min(start + page_size, children.size());
  Json records = Json::array();
  for (size_t i = start; i < end; ++i) records.push_back(record_of(*children[i]));
  if (!by_marker) {
    return {{"total_count", children.size()},
            {"entries", records},
            {"offset", start},
            {"limit", page_size.load()}};
  }
  Json page = {{"entries", records}, {"limit", page_size.load()}};
  if (end < children.size()) page["next_marker"] = concat(MARKER_PREFIX, end);
  const std::string marker = request.get_param_value("marker");
  if (empties_pages && !marker.ends_with(EMPTIED)) {
    page = {{"entries", Json::array()},
            {"limit", page_size.load()},
            {"next_marker", concat(MARKER_PREFIX, start, EMPTIED)}};
  }
  return page;
}

size_t BoxStandIn::start_after(const std::string& marker) {
  if (marker.empty()) return 0;
  if (!marker.starts_with(MARKER_PREFIX)) throw RefusedWith{400, "invalid_parameter"};
  // std::stoul stops at the mark of a page that has been emptied.
  return std::stoul(marker.substr(MARKER_PREFIX.size()));
}

BoxStandIn::Json BoxStandIn::earlier_versions(const Item& file) {
  Json records = Json::array();
  for (auto version = file.revisions.rbegin() + 1; version != file.revisions.rend(); ++version) {
    records.push_back({{"id", version->id},
                       {"size", version->content.size()},
                       {"modified_at", box_time(version->mtime)}});
  }
  return records;
}

BoxStandIn::Json BoxStandIn::record_of(const Item& item) {
  return {{"type", item.is_folder ? "folder" : "file"},
          {"id", item.id},
          {"name", item.name},
          {"size", item.content.size()},
          {"permissions", {{"can_upload", true}}},
          {"modified_at", box_time(now_seconds())},
          {"content_modified_at", box_time(item.mtime)}};
}
