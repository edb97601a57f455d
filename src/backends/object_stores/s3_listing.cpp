// The listings of S3Connection: buckets, folders and versions.
#include <algorithm>
#include <set>

#include "backends/entries.h"
#include "backends/object_stores/s3_connection.h"
#include "backends/revisions_view.h"
#include "backends/xml_reply.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_format.h"

namespace {

constexpr int MOST_REDIRECTS = 2;

// From a Contents or a Version element.
RepoObject object_entry(const std::string& name, const XmlElement& record) {
  RepoObject entry;
  entry.name = name;
  entry.size = std::max<int64_t>(parse_number<int64_t>(record.text("Size")).value_or(0), 0);
  entry.mtime = parseIso8601Time(record.text("LastModified"));
  entry.permissions = LISTED_PERMISSIONS;
  return entry;
}

// OpenStack Swift always names "null" here, which would skip the key's remaining versions.
std::string next_version_marker(const XmlElement& page) {
  std::string marker = page.text("NextVersionIdMarker");
  if (marker != "null") return marker;
  for (const XmlElement& record : page.children()) {
    if (record.child("VersionId")) marker = record.text("VersionId");
  }
  return marker;
}

// Collects the entries of one folder from the keys and the common prefixes below it.
class FolderEntries {
 public:
  FolderEntries(std::string prefix, std::vector<RepoObject>& entries)
      : prefix_(std::move(prefix)), entries_(entries) {}

  void add(const std::string& key, const XmlElement& record) {
    if (!key.starts_with(prefix_)) return;
    const std::string rest = key.substr(prefix_.size());
    const std::string name = rest.substr(0, rest.find('/'));
    // The folder's own marker, and keys that no path can reach.
    if (!is_entry_name(name)) return;
    if (name == rest) {
      entries_.push_back(object_entry(name, record));
    } else if (folders_.insert(name).second) {
      entries_.push_back(plain_folder(name));
    }
  }

 private:
  const std::string prefix_;
  std::vector<RepoObject>& entries_;
  std::set<std::string> folders_;  // a common prefix can come again on the next page
};

}  // namespace

ConnectionResult S3Connection::listdir(const std::string& path, const std::string& id,
                                       std::vector<RepoObject>& entries) {
  if (prepend_mountpoint(path).size() < 2) return listbuckets(entries);

  const std::string top = revisions_top(path);
  const RevisionsListing view(path == "/" ? "" : path, id, top);
  if (view.file_id()) return listRevisions(*view.file_id(), entries);
  if (view.inside()) log_http("Revisions mode is 1");

  std::vector<RepoObject> listed;
  if (const auto result = listfolder(view.path(), listed); !result.success()) return result;
  const bool holds_view = view.shows_top_folder() && view.path() == parent_key(top);
  for (RepoObject& entry : listed) {
    const std::string entry_path = view.path() + "/" + entry.name;
    if (holds_view && entry_path == top) continue;
    if (view.inside() && entry.isdir == KIND_FILE) entry.id = entry_path;
    entries.push_back(view.shown(std::move(entry)));
  }
  if (holds_view) entries.push_back(view.top_folder());
  return SUCCESS;
}

ConnectionResult S3Connection::listbuckets(std::vector<RepoObject>& entries) {
  const HTTPConnectionResponse response = send(HTTPConnectionRequest(host));
  if (!response.ok) return s3_result_of(response);
  const XmlReply reply(response.body);
  const XmlElement list = reply.root("ListAllMyBucketsResult");
  if (!list) return GENERIC_ERROR;

  for (const XmlElement& bucket : list.child("Buckets").children("Bucket")) {
    const std::string name = bucket.text("Name");
    if (!name.empty()) entries.push_back(plain_folder(name));
  }
  return SUCCESS;
}

ConnectionResult S3Connection::listfolder(const std::string& path,
                                          std::vector<RepoObject>& entries) {
  const std::string key = locate(path).key();
  const std::string prefix = key.empty() ? "" : key + "/";
  Fields query = {{"delimiter", "/"}};
  if (!prefix.empty()) query["prefix"] = prefix;

  FolderEntries folder(prefix, entries);
  return list_pages(path, query, "ListBucketResult", [&](const XmlElement& page) {
    std::string last_key;
    for (const XmlElement& object : page.children("Contents")) {
      last_key = object.text("Key");
      folder.add(last_key, object);
    }
    for (const XmlElement& common : page.children("CommonPrefixes")) {
      folder.add(common.text("Prefix"), common);
    }
    const std::string marker = page.text("NextMarker");
    return Fields{{"marker", marker.empty() ? last_key : marker}};
  });
}

ConnectionResult S3Connection::listRevisions(const std::string& path,
                                             std::vector<RepoObject>& entries) {
  log_http("in list revisions");
  const std::string key = locate(path).key();
  const auto read_page = [&](const XmlElement& page) -> std::optional<Fields> {
    for (const XmlElement& version : page.children("Version")) {
      const std::string id = version.text("VersionId");
      if (version.text("Key") != key || id.empty()) continue;
      const std::string name = basename_from_path(key) + " - " + ReplaceString(id, "/", "_");
      entries.emplace_back(object_entry(name, version)).id = id;
    }
    // Longer keys match the prefix too, but they all come after this one.
    const std::string next_key = page.text("NextKeyMarker");
    if (next_key > key) return std::nullopt;
    return Fields{{"key-marker", next_key}, {"version-id-marker", next_version_marker(page)}};
  };
  return list_pages(path, {{"prefix", key}, {"versions", ""}}, "ListVersionsResult", read_page);
}

ConnectionResult S3Connection::list_pages(const std::string& path, Fields query,
                                          const char* document_name, const PageReader& read_page) {
  for (std::set<Fields> asked; asked.insert(query).second;) {
    const HTTPConnectionResponse response = query_bucket(path, query);
    if (!response.ok) return s3_result_of(response);
    const XmlReply reply(response.body);
    const XmlElement page = reply.root(document_name);
    if (!page) return GENERIC_ERROR;

    const std::optional<Fields> markers = read_page(page);
    if (!markers || page.text("IsTruncated") != "true") return SUCCESS;
    for (const auto& [name, marker] : *markers) {
      if (marker.empty()) return GENERIC_ERROR;
      query[name] = marker;
    }
  }
  return GENERIC_ERROR;  // the pages go round in a circle
}

// Amazon tells where a bucket is only by redirecting a request that went to another region.
HTTPConnectionResponse S3Connection::query_bucket(const std::string& path, const Fields& query) {
  for (int redirects = 0;; ++redirects) {
    const S3Request target = locate(path);
    // Good keys often lack the right to list versions, so that refusal is no reason to ask for
    // others.
    const HTTPConnectionRequest request = target.for_bucket(query);
    HTTPConnectionResponse response = query.contains("versions") ? perform(request) : send(request);
    if (response.status != 301 || redirects == MOST_REDIRECTS ||
        !learn_region(target.container, response.header(REGION_HEADER))) {
      return response;
    }
  }
}
