#include "backends/servers/webdav_listing.h"

#include <algorithm>
#include <optional>

#include "backends/xml_reply.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_format.h"

namespace {

// The path of a URL or an href, still encoded and without a final "/".
std::string_view path_of(std::string_view url) {
  // An href may be a path alone, which may itself hold "://".
  if (const UrlPieces pieces(url); pieces.has_scheme && !contains(pieces.scheme, "/")) {
    url = pieces.tail;
  }
  if (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// White space in front shows that the reply is indented. Without it, a final blank is the name's.
std::string href_of(XmlElement response) {
  const std::string href = response.text("href");
  const std::string trimmed = trim_copy(href);
  return !trimmed.empty() && href.starts_with(trimmed) ? href : trimmed;
}

// Servers repeat a path with their own escapes, and some in their own letter case.
std::string comparable(std::string_view encoded_path) {
  return to_lower(normalized_string(unquote_uri(encoded_path)));
}

// Whether a response or a propstat has a status, and it is not 200.
bool reports_failure(XmlElement element) {
  const XmlElement status = element.child("status");
  return status && !contains(status.text(), " 200");
}

XmlElement property(XmlElement response, std::string_view name) {
  for (const XmlElement propstat : response.children("propstat")) {
    const XmlElement found = propstat.child("prop").child(name);
    if (found && !reports_failure(propstat)) return found;
  }
  return XmlElement();
}

std::optional<int64_t> number_property(XmlElement response, std::string_view name) {
  return leading_number(property(response, name).text());
}

int64_t modification_time(XmlElement response) {
  const std::string text = trim_copy(property(response, "getlastmodified").text());
  return text.empty() ? UNKNOWN_TIME : parse_http_date(text);
}

RepoObject entry_of(XmlElement response, std::string_view encoded_path) {
  RepoObject entry;
  entry.name = unquote_uri(basename_from_path(encoded_path));
  entry.isdir = property(response, "resourcetype").children().empty() ? KIND_FILE : KIND_FOLDER;
  entry.size = std::max<int64_t>(number_property(response, "getcontentlength").value_or(0), 0);
  entry.mtime = modification_time(response);
  entry.permissions = LISTED_PERMISSIONS;
  return entry;
}

// The host of a URL, or nothing for a path alone. Neither the scheme nor the port tell another
// server: a proxy may lead to the same one by others.
std::optional<std::string> host_of(std::string_view url) {
  const UrlPieces pieces(url);
  if (!pieces.has_scheme || contains(pieces.scheme, "/")) return std::nullopt;
  std::string_view host = pieces.authority.substr(pieces.authority.rfind('@') + 1);
  const size_t port = host.starts_with('[') ? host.find(']') + 1 : host.find(':');
  return to_lower(host.substr(0, std::min(port, host.size())));
}

// Behind a proxy a server may know the folder by another path than we do. Its own response is
// then the folder with the shortest href, which is taken out. Gives the folder's path as the server
// knows it.
std::string take_out_folder_under_another_path(const std::string& folder,
                                               std::vector<std::string>& paths,
                                               std::vector<RepoObject>& found) {
  std::optional<size_t> shortest;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (found[i].isdir != KIND_FOLDER) continue;
    if (!shortest || paths[i].size() < paths[*shortest].size()) shortest = i;
  }
  if (!shortest || parent_key(paths[*shortest]) == folder) return folder;
  std::string own = std::move(paths[*shortest]);
  paths.erase(paths.begin() + *shortest);
  found.erase(found.begin() + *shortest);
  return own;
}

}  // namespace

bool read_webdav_listing(std::string_view reply, std::string_view folder_url,
                         std::vector<RepoObject>& entries) {
  const std::string folder = comparable(path_of(folder_url));
  const std::optional<std::string> host = host_of(folder_url);
  std::vector<RepoObject> found;
  std::vector<std::string> paths;
  bool saw_folder = false;
  bool is_partial = false;
  bool saw_other_host = false;
  const bool is_whole = for_each_xml_child(reply, "multistatus", [&](XmlElement response) {
    const std::string href = href_of(response);
    if (response.name() != "response" || href.empty()) return;
    // What another server has is none of this folder's.
    if (const std::optional<std::string> other = host_of(href); other && other != host) {
      saw_other_host = true;
      return;
    }
    std::string path = comparable(path_of(href));
    if (path == folder) {
      saw_folder = true;
      // That is how a server says that it has left entries out.
      is_partial |= reports_failure(response);
      return;
    }
    found.push_back(entry_of(response, path_of(href)));
    paths.push_back(std::move(path));
  });
  if (!is_whole || is_partial) return false;
  // A server that names only others, itself among them, has not shown that the folder is empty.
  if (saw_other_host && !saw_folder && found.empty()) return false;

  const std::string own =
      saw_folder ? folder : take_out_folder_under_another_path(folder, paths, found);
  // An entry elsewhere, deeper down or named by "..", would show under its last name, with its own
  // size, in place of this folder's entry of that name.
  for (size_t i = 0; i < found.size(); ++i) {
    if (parent_key(paths[i]) == own && is_entry_name(found[i].name)) {
      entries.push_back(std::move(found[i]));
    }
  }
  return true;
}

std::optional<RepoObject> read_webdav_entry(std::string_view reply, std::string_view url) {
  const std::string path = comparable(path_of(url));
  const std::optional<std::string> host = host_of(url);
  std::optional<RepoObject> entry;
  const bool is_whole = for_each_xml_child(reply, "multistatus", [&](XmlElement response) {
    const std::string href = href_of(response);
    if (response.name() != "response" || href.empty() || reports_failure(response)) return;
    if (const std::optional<std::string> other = host_of(href); other && other != host) return;
    if (comparable(path_of(href)) == path) entry = entry_of(response, path_of(href));
  });
  if (!is_whole || !entry || !is_entry_name(entry->name)) return std::nullopt;
  return entry;
}

Usage read_webdav_quota(std::string_view reply, Usage usage) {
  auto& [available, total] = usage;
  const XmlReply document(reply);
  for (const XmlElement response : document.root("multistatus").children("response")) {
    available = number_property(response, "quota-available-bytes").value_or(available);
    if (const auto used = number_property(response, "quota-used-bytes")) total = *used + available;
  }
  return usage;
}
