#include "backends/object_stores/b2_connection.h"

#include <algorithm>
#include <set>

#include "backends/entries.h"
#include "backends/json_reply.h"
#include "backends/object_stores/multipart_upload.h"
#include "core/hashes.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "store/cache_fd.h"

namespace {

constexpr char FOLDER_MARKER[] = ".bzEmpty";
constexpr char SHA1_HEADER[] = "X-Bz-Content-Sha1";
constexpr char API_PATH[] = "/b2api/v1/";
constexpr int NAMES_PER_PAGE = 1000;

// Both give nothing for a record that can't be read.
std::optional<RepoObject> ro_from_bucket(const Json& record) {
  const auto name = json_text(record, "bucketName");
  const auto id = json_text(record, "bucketId");
  if (!name || !id) return std::nullopt;
  RepoObject bucket = plain_folder(*name);
  bucket.id = *id;
  return bucket;
}

std::optional<RepoObject> ro_from_json(const Json& record) {
  const auto name = json_text(record, "fileName");
  if (!name) return std::nullopt;
  if (json_member(record, "fileId").is_null()) return folder_of_prefix(*name);

  const auto id = json_text(record, "fileId");
  const auto size = json_integer(record, "contentLength");
  if (!id || !size || *size < 0) return std::nullopt;
  const auto millis = json_integer(json_member(record, "fileInfo"), "src_last_modified_millis");
  RepoObject file = changed_entry(*name, /*isdir=*/false, *size);
  file.id = *id;
  if (millis) file.mtime = *millis / 1000;
  file.permissions = LISTED_PERMISSIONS;
  return file;
}

}  // namespace

void B2Connection::finish_setup() {
  apply_settings(B2_SETTINGS);
  s3_endpoint = content_origin + "/";
  http_username = option("username");
  http_password = get_password();
  set_mountpoint_from_options();
}

bool B2Connection::is_folder_marker(const RepoObject& entry) const {
  return entry.name == FOLDER_MARKER && entry.isdir == KIND_FILE && entry.size == 0;
}

std::string B2Connection::account_url(const char* url) const {
  return json_text(b2_account_info(), url).value_or("");
}

HTTPConnectionRequest B2Connection::api_request(const std::string& call, Json body) const {
  HTTPConnectionRequest request(account_url("apiUrl") + API_PATH + call);
  if (!body.is_null()) request.method = "POST";
  request.json_body = std::move(body);
  return request;
}

ConnectionResult B2Connection::find_bucket_id(const std::string& path, std::string& id) {
  std::unique_lock lock(buckets_mutex_);
  if (bucket_ids.empty()) {
    lock.unlock();
    std::vector<RepoObject> buckets;
    if (const auto listed = listbuckets(buckets); !listed.success()) return listed;
    lock.lock();
  }
  const auto found = bucket_ids.find(container_from_path(path));
  if (found == bucket_ids.end()) return GENERIC_ERROR;
  id = found->second;
  return SUCCESS;
}

ConnectionResult B2Connection::listdir(const std::string& path, const std::string&,
                                       std::vector<RepoObject>& entries) {
  if (const auto authorized = authorize(); !authorized.success()) return authorized;
  const std::string remote_path = prepend_mountpoint(path);
  return remote_path.size() < 2 ? listbuckets(entries) : listfolder(remote_path, entries);
}

ConnectionResult B2Connection::listbuckets(std::vector<RepoObject>& entries) {
  HTTPConnectionRequest request = api_request("b2_list_buckets");
  // The sign-in may have been with an application key, whose id names no account.
  request.query["accountId"] = json_text(b2_account_info(), "accountId").value_or("");
  const HTTPConnectionResponse response = perform(request);
  if (!response.ok) return result_of(response);
  std::vector<RepoObject> buckets;
  if (!append_required_entries(response.json(), "buckets", ro_from_bucket, buckets)) {
    return GENERIC_ERROR;
  }

  entries.insert(entries.end(), buckets.begin(), buckets.end());
  std::lock_guard lock(buckets_mutex_);
  if (!buckets.empty()) bucket_ids.clear();
  for (const RepoObject& bucket : buckets) bucket_ids[bucket.name] = bucket.id;
  return SUCCESS;
}

ConnectionResult B2Connection::listfolder(const std::string& path,
                                          std::vector<RepoObject>& entries) {
  // The volume's record of the bucket saves a request; below a remote root there is none.
  const bool may_be_stored = mountpoint.empty() && stored_entry;
  const auto bucket = may_be_stored ? stored_entry("/" + container_from_path(path)) : std::nullopt;
  std::string bucket_id = bucket && !isTempID(bucket->id) ? bucket->id : "";
  if (bucket_id.empty()) {
    if (const auto found = find_bucket_id(path, bucket_id); !found.success()) return found;
  }

  Json query = {{"bucketId", bucket_id}, {"delimiter", "/"}, {"maxFileCount", NAMES_PER_PAGE}};
  if (const std::string name = object_name_from_path(path); !name.empty())
    query["prefix"] = name + "/";
  for (PageTokens starts;;) {
    const HTTPConnectionResponse response = perform(api_request("b2_list_file_names", query));
    if (!response.ok) return result_of(response);
    const Json page = response.json();
    if (!append_required_entries(page, "files", ro_from_json, entries)) return GENERIC_ERROR;

    const std::optional<std::string> next = starts.next(page, "nextFileName");
    if (!next) return GENERIC_ERROR;
    if (next->empty()) return SUCCESS;
    query["startFileName"] = *next;
  }
}

ConnectionResult B2Connection::download_request(const std::string&, const std::string& key,
                                                HTTPConnectionRequest& request) {
  // Downloads have a host of their own.
  request = HTTPConnectionRequest(account_url("downloadUrl") + API_PATH + "b2_download_file_by_id",
                                  {{"fileId", key}});
  return SUCCESS;
}

ConnectionResult B2Connection::upload_request(const std::string& path,
                                              HTTPConnectionRequest& request) {
  std::string bucket_id;
  if (const auto found = find_bucket_id(path, bucket_id); !found.success()) return found;
  const HTTPConnectionResponse response =
      perform(api_request("b2_get_upload_url", {{"bucketId", bucket_id}}));
  if (!response.ok) return result_of(response);
  const Json target = response.json();
  const auto url = json_text(target, "uploadUrl");
  const auto token = json_text(target, "authorizationToken");
  if (!url || !token) return GENERIC_ERROR;

  request.url = *url;
  request.secret_url = true;
  request.method = "POST";
  request.content_type = "b2/x-auto";
  request.headers = {{"Authorization", *token},
                     {"X-Bz-File-Name", quote_uri(object_name_from_path(path))}};
  return SUCCESS;
}

ConnectionResult B2Connection::mkdir(const std::string& name, const std::string& parent, int64_t) {
  if (const auto authorized = authorize(); !authorized.success()) return authorized;
  // At the account's root this leaves the bucket's name empty: buckets are not made from here.
  const std::string folder = prepend_mountpoint(parent) + "/" + name;
  HTTPConnectionRequest request;
  ConnectionResult result = upload_request(folder + "/" + FOLDER_MARKER, request);
  if (!result.success()) return result;
  request.headers[SHA1_HEADER] = hashes::digest_of<hashes::SHA1>("");
  result = result_of(perform(request));
  return result.success() ? plain_folder(name) : result;
}

ConnectionResult B2Connection::upload(const std::string& path, const std::string&,
                                      const std::string&, std::shared_ptr<CacheFD> file,
                                      CancelFlag* cancel) {
  if (const auto authorized = authorize(); !authorized.success()) return authorized;
  const UploadSource source{prepend_mountpoint(path), file, cancel};
  if (!names_an_object(source.path)) return GENERIC_ERROR;
  const ConnectionResult result =
      file->size() < part_size ? upload_whole(source) : upload_in_parts(source);
  if (!result.success()) return result;
  RepoObject stored = changed_entry(path, /*isdir=*/false, file->size());
  stored.id = result.ro().id;
  return stored;
}

ConnectionResult B2Connection::upload_whole(const UploadSource& source) {
  HTTPConnectionRequest request;
  if (const auto ready = upload_request(source.path, request); !ready.success()) return ready;
  request.attach_whole_file(source);
  const std::string sha1 = source.file->sha1();
  if (sha1.empty()) request.unsendable = true;
  request.headers[SHA1_HEADER] = sha1;
  request.headers["X-Bz-Info-src_last_modified_millis"] = concat(source.file->mtime() * 1000);
  const HTTPConnectionResponse response = perform(request);
  if (!response.ok) return result_of(response);

  RepoObject stored;
  stored.id = json_text(response.json(), "fileId").value_or("");
  return stored;
}

ConnectionResult B2Connection::upload_in_parts(const UploadSource& source) {
  const MultipartUpload::Service service{.send = std::bind_front(&B2Connection::perform, this),
                                         .part_size = part_size,
                                         .attempts_per_part = 1,
                                         .object_type = "",
                                         .part_type = "application/octet-stream",
                                         .owed_aborts = owed_aborts_};
  return MultipartUpload(service, {s3_endpoint, source.path}, source).run();
}

ConnectionResult B2Connection::rename(const std::string& from, const std::string& id,
                                      const std::string&, const std::string& to, const std::string&,
                                      bool isdir) {
  // A folder is a prefix of names, and no copy would move what it holds.
  if (isdir) return GENERIC_ERROR;
  if (const auto authorized = authorize(); !authorized.success()) return authorized;
  const S3Request target(s3_endpoint, prepend_mountpoint(to));
  // The request would name a bucket rather than a file.
  if (target.key().empty()) return FORBIDDEN;
  const HTTPConnectionResponse response = perform(target.for_copy_of(prepend_mountpoint(from)));
  if (const auto copied = s3_result_of(response); !copied.success()) return copied;

  const ConnectionResult deleted = delete_version(prepend_mountpoint(from), id);
  if (!deleted.success() && deleted.error_code() != NOT_FOUND) return deleted;
  RepoObject moved = changed_entry(to, /*isdir=*/false);
  moved.id = response.header("x-amz-version-id");
  return moved;
}

ConnectionResult B2Connection::unlink(const std::string& path, const std::string& id, bool isdir) {
  if (const auto authorized = authorize(); !authorized.success()) return authorized;
  const std::string remote_path = prepend_mountpoint(path);
  return isdir ? delete_folder(remote_path) : delete_version(remote_path, id);
}

ConnectionResult B2Connection::delete_version(const std::string& path, const std::string& id) {
  const HTTPConnectionResponse response = perform(api_request(
      "b2_delete_file_version", {{"fileId", id}, {"fileName", object_name_from_path(path)}}));
  // It comes with status 400.
  if (json_text(response.json(), "code") == "file_not_present") return NOT_FOUND;
  return result_of(response);
}

// Each `mkdir` of a folder has stored a version of its marker, and the last one keeps it alive.
ConnectionResult B2Connection::delete_folder(const std::string& path) {
  if (!names_an_object(path)) return FORBIDDEN;
  for (std::set<std::string> deleted;;) {
    std::vector<RepoObject> entries;
    if (const auto listed = listfolder(path, entries); !listed.success()) return listed;
    const auto marker =
        std::ranges::find_if(entries, std::bind_front(&B2Connection::is_folder_marker, this));
    if (marker == entries.end()) return entries.empty() && deleted.empty() ? NOT_FOUND : SUCCESS;
    if (!deleted.insert(marker->id).second) return GENERIC_ERROR;
    const ConnectionResult result = delete_version(path + "/" + FOLDER_MARKER, marker->id);
    if (!result.success()) return result;
  }
}
