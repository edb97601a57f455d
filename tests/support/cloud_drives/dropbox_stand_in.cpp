#include "support/cloud_drives/dropbox_stand_in.h"

#include <algorithm>
#include <ranges>

#include "core/connection.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_format.h"

namespace {

// Joins the ids of a file and a revision into one that is unique in the account.
constexpr char REVISION_MARK = '@';

struct Refusal {
  std::string summary;
};

// The calls whose body is file content; all others take their arguments as a JSON body.
bool is_content_call(const std::string& call) {
  return call == "/2/files/download" || call == "/2/files/upload" ||
         call.starts_with("/2/files/upload_session/");
}

nlohmann::json arguments_of(const httplib::Request& request) {
  if (!is_content_call(request.path)) {
    if (request.get_header_value("Content-Type") != "application/json") {
      throw std::invalid_argument("Bad HTTP \"Content-Type\" header");
    }
    return nlohmann::json::parse(request.body);
  }
  // The service answers these in plain text, naming the function.
  const std::string function = request.path.substr(std::string_view("/2/").size());
  const auto refuse = [&](const std::string& reason) {
    throw std::invalid_argument(
        concat("Error in call to API function \"", function, "\": ", reason));
  };
  // Every content call has arguments, even where all of them are optional.
  if (!request.has_header("Dropbox-API-Arg")) {
    refuse("Must provide HTTP header \"Dropbox-API-Arg\" or URL parameter \"arg\".");
  }
  if (request.path == "/2/files/download" && !request.body.empty()) {
    refuse("The request body is supposed to be empty, but it isn't.");
  }
  const std::string header = request.get_header_value("Dropbox-API-Arg");
  if (!std::ranges::all_of(header, [](char c) { return c >= ' ' && c <= '~'; })) {
    throw std::invalid_argument("Dropbox-API-Arg is not printable ASCII");
  }
  return nlohmann::json::parse(header);
}

const std::string& checked(const std::string& path) {
  if (!path.starts_with('/')) throw std::invalid_argument("Not a path: " + path);
  if (path.ends_with('/') || contains(path, "//")) throw Refusal{"path/malformed_path/"};
  if (contains(path, "~$")) throw Refusal{"path/disallowed_name/"};
  return path;
}

}  // namespace

DropboxStandIn::DropboxStandIn() : DriveStandIn("", ItemTree("id:root", "id:")) {
  items()->ignores_case = true;
}

Options DropboxStandIn::options() const {
  return {{"type", "dropbox"}, {"apiUrl", url()}, {"contentUrl", url()}};
}

void DropboxStandIn::serve(const Request& request, Response& response) {
  if (request.method != "POST") throw std::invalid_argument("Not a POST");
  try {
    if (request.path != "/2/files/download") return reply_json(response, answer(request));
    reply_content(request, response, content_of(arguments_of(request).at("path")));
  } catch (const Refusal& refusal) {
    reply_json(response, {{"error_summary", refusal.summary + ".."}, {"error", Json::object()}},
               409);
  }
}

DriveStandIn::Json DropboxStandIn::answer(const Request& request) {
  const std::string& call = request.path;
  const Json arguments = arguments_of(request);
  if (call == "/2/users/get_space_usage") {
    if (!arguments.is_null()) throw std::invalid_argument("The function takes no arguments");
    return {{"used", used.load()}, {"allocation", {{"allocated", quota.load()}}}};
  }
  if (call == "/2/files/list_folder") {
    const std::string path = arguments.at("path");
    return list_page(path.empty() ? items_.root() : item_at(path, "path"), 0);
  }
  if (call == "/2/files/list_folder/continue") {
    const Json cursor = Json::parse(arguments.at("cursor").get<std::string>());
    return list_page(item_at(cursor.at(0), "path"), cursor.at(1));
  }
  if (call == "/2/files/list_revisions") return list_revisions(arguments);
  if (call == "/2/files/create_folder") return create_folder(arguments.at("path"));
  if (call == "/2/files/move") return move(arguments);
  if (call == "/2/files/delete") {
    const Item& item = item_at(arguments.at("path"), "path_lookup");
    Json record = record_of(item);
    items_.remove(item);
    return record;
  }

  if (request.get_header_value("Content-Type") != "application/octet-stream") {
    throw std::invalid_argument("Bad Content-Type");
  }
  if (call == "/2/files/upload") return store(arguments, request.body);
  if (call == "/2/files/upload_session/start") {
    const std::string id = concat("session", ++session_count_);
    sessions_[id] = request.body;
    return {{"session_id", id}};
  }
  if (call == "/2/files/upload_session/append") {
    session_at(arguments) += request.body;
    return nullptr;
  }
  if (call == "/2/files/upload_session/finish") {
    const Json& cursor = arguments.at("cursor");
    Json record = store(arguments.at("commit"), session_at(cursor) += request.body);
    sessions_.erase(cursor.at("session_id").get<std::string>());
    return record;
  }
  throw std::invalid_argument("Unknown API function");
}

DriveStandIn::Json DropboxStandIn::list_page(const Item& folder, size_t start) {
  if (!folder.is_folder) throw Refusal{"path/not_folder/"};
  Json records = Json::array();
  for (const Item* item : items_.children(folder.id)) records.push_back(record_of(*item));
  const Page page = page_of(records, start);
  return {{"entries", page.records},
          {"cursor", Json::array({folder.id, page.next.value_or(records.size())}).dump()},
          {"has_more", page.next.has_value()}};
}

DriveStandIn::Json DropboxStandIn::list_revisions(const Json& arguments) {
  const Item& file = item_at(arguments.at("path"), "path");
  Json records = Json::array();
  for (const Revision& revision : file.revisions | std::views::reverse) {
    if (records.size() < arguments.at("limit")) records.push_back(record_of(file, revision));
  }
  return {{"entries", records}};
}

DriveStandIn::Json DropboxStandIn::create_folder(const std::string& path) {
  if (items_.at_path(checked(path))) throw Refusal{"path/conflict/folder/"};
  return record_of(items_.add_folder(parent_for(path).id, basename_from_path(path)));
}

DriveStandIn::Json DropboxStandIn::move(const Json& arguments) {
  Item& item = item_at(arguments.at("from_path"), "from_lookup");
  const std::string to = checked(arguments.at("to_path"));
  const Item* taken = items_.at_path(to);
  if (taken && taken != &item) throw Refusal{"to/conflict/file/"};
  if (to.starts_with(items_.path_of(item) + "/")) throw Refusal{"cant_move_folder_into_itself/"};
  item.parent_id = parent_for(to).id;
  item.name = basename_from_path(to);
  return record_of(item);
}

DriveStandIn::Json DropboxStandIn::store(const Json& commit, const std::string& content) {
  const std::string path = checked(commit.at("path"));
  const std::string time = commit.at("client_modified");
  if (contains(time, ".")) throw std::invalid_argument("A time has no fraction");
  const Item* taken = items_.at_path(path);
  if (taken && (taken->is_folder || commit.value("mode", "add") != "overwrite")) {
    throw Refusal{"path/conflict/folder/"};
  }
  parent_for(path);
  return record_of(items_.put(path, content, parseIso8601Time(time)));
}

std::string& DropboxStandIn::session_at(const Json& cursor) {
  const auto session = sessions_.find(cursor.at("session_id"));
  if (session == sessions_.end()) throw Refusal{"lookup_failed/not_found/"};
  if (cursor.at("offset") != session->second.size()) throw Refusal{"incorrect_offset/"};
  return session->second;
}

const std::string& DropboxStandIn::content_of(const std::string& address) {
  if (!address.starts_with("rev:")) {
    const Item& file = item_at(address, "path");
    if (file.is_folder) throw Refusal{"path/not_file/"};
    return file.content;
  }
  const std::vector<std::string> ids = Connection::split(address.substr(4), REVISION_MARK);
  const Revision* revision = item_at(ids.at(0), "path").revision(ids.at(1));
  if (!revision) throw Refusal{"path/not_found/"};
  return revision->content;
}

Item& DropboxStandIn::item_at(const std::string& address, const std::string& argument) {
  Item* item = address.starts_with("id:") ? items_.find(address) : items_.at_path(checked(address));
  if (!item) throw Refusal{argument + "/not_found/"};
  return *item;
}

Item& DropboxStandIn::parent_for(const std::string& path) {
  Item& parent = items_.make_folders(std::string(parent_key(path)));
  if (!parent.is_folder) throw Refusal{"path/conflict/file_ancestor/"};
  return parent;
}

DriveStandIn::Json DropboxStandIn::record_of(const Item& item) {
  if (!item.is_folder) return record_of(item, item.revisions.back());
  return {{"id", item.id}, {"name", item.name}};
}

DriveStandIn::Json DropboxStandIn::record_of(const Item& file, const Revision& revision) {
  return {{"id", file.id},
          {"name", file.name},
          {"rev", file.id + REVISION_MARK + revision.id},
          {"size", revision.content.size()},
          {"client_modified", iso8601_time_t_no_milliseconds(revision.mtime)},
          {"server_modified", "2030-01-01T00:00:00Z"}};
}
