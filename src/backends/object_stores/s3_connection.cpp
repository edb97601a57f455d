#include "backends/object_stores/s3_connection.h"

#include <algorithm>

#include "backends/entries.h"
#include "backends/object_stores/multipart_upload.h"
#include "backends/revisions_view.h"
#include "core/paths.h"
#include "core/text.h"
#include "http/media_types.h"
#include "store/cache_fd.h"

namespace {

constexpr char AMAZON_LABEL[] = "amazonaws";
constexpr char OCTET_STREAM[] = "application/octet-stream";
constexpr char KEY_SEPARATOR = '|';
constexpr int ATTEMPTS_PER_PART = 6;

std::string object_path(const std::string& path, bool isdir) { return isdir ? path + "/" : path; }

// A region's name becomes part of a host name.
bool is_region_name(const std::string& name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

void S3Connection::finish_setup() {
  set_s3_keys({option("username"), ""});
  get_credentials();
  mtime_preserved = false;
  apply_settings(S3_SETTINGS);
  set_mountpoint_from_options();

  host = option("host", api_origin);
  if (!contains(host, "http://") && !contains(host, "https://")) host.insert(0, "https://");
  if (!host.ends_with('/')) host += '/';
  is_aws = contains(option("host", AMAZON_LABEL), AMAZON_LABEL);
  authorization_type = is_aws ? AUTH_S3_V4 : AUTH_S3_V2;
}

void S3Connection::get_credentials() {
  const std::string password = get_password();
  if (password.empty()) return;
  if (password.find(KEY_SEPARATOR) == std::string::npos) {
    return set_s3_keys({option("username"), password});
  }
  std::vector<std::string> items = split(password, KEY_SEPARATOR);
  items.resize(2);
  set_s3_keys({items[0], items[1]});
}

HTTPConnectionResponse S3Connection::send(const HTTPConnectionRequest& request) {
  HTTPConnectionResponse response = perform(request);
  // The prompt blocks until it is answered, and an outage has to end without anybody's help.
  // A request that could not be sent was not the keys' fault either.
  const bool judged = !response.judged_nothing() && response.status != STATUS_UNSENDABLE;
  if (!response.ok && judged && !response.cancelled) get_credentials();
  return response;
}

S3Request S3Connection::locate(const std::string& path) const {
  const std::string remote_path = prepend_mountpoint(path);
  if (!is_aws) return {host, remote_path};

  const std::string region = region_from_container(container_from_path(remote_path));
  // Every region serves this form; the one with a hyphen is missing in the newer ones.
  const std::string origin = region == DEFAULT_REGION
                                 ? api_origin
                                 : ReplaceString(api_origin, "//s3.", "//s3." + region + ".");
  return {origin + "/", remote_path, region};
}

std::string S3Connection::region_from_container(const std::string& container) const {
  std::lock_guard lock(regions_mutex_);
  const auto found = container_regions.find(container);
  return found == container_regions.end() ? DEFAULT_REGION : found->second;
}

bool S3Connection::learn_region(const std::string& container, const std::string& region) {
  if (!is_region_name(region)) return false;
  std::lock_guard lock(regions_mutex_);
  container_regions[container] = region;
  return true;
}

std::string S3Connection::revisions_top(const std::string& path) const {
  return (mountpoint.empty() ? "/" + container_from_path(path) : "") + "/.versions";
}

bool S3Connection::in_revisions_view(const std::string& path) {
  return is_revisions_path(path, revisions_top(path));
}

ConnectionResult S3Connection::download_request(const std::string& path, const std::string& key,
                                                HTTPConnectionRequest& request) {
  if (!in_revisions_view(path)) {
    request = locate(path).for_object("GET");
    return SUCCESS;
  }
  // A version lies in a folder that stands for its object.
  const RevisionsListing folder(dirname_from_path(path), "", revisions_top(path));
  request = locate(folder.path()).for_object("GET");
  request.query["versionId"] = key;
  return SUCCESS;
}

ConnectionResult S3Connection::mkdir(const std::string& name, const std::string& parent, int64_t) {
  const std::string marker = child_path(parent, name) + "/";
  const ConnectionResult result =
      s3_result_of(send(locate(marker).for_object("PUT", "application/directory")));
  return result.success() ? plain_folder(name) : result;
}

ConnectionResult S3Connection::upload(const std::string& path, const std::string&,
                                      const std::string&, std::shared_ptr<CacheFD> file,
                                      CancelFlag* cancel) {
  const S3Request target = locate(path);
  // The request would make a bucket of that name, and count as a success.
  if (target.key().empty()) return FORBIDDEN;
  std::string type = media_type_of(path);
  if (type.empty()) type = OCTET_STREAM;

  ConnectionResult result;
  if (file->size() < part_size) {
    HTTPConnectionRequest request = target.for_object("PUT", type);
    request.attach_whole_file({path, file, cancel});
    result = s3_result_of(send(request));
  } else {
    const MultipartUpload::Service service{.send = std::bind_front(&S3Connection::send, this),
                                           .part_size = part_size,
                                           .attempts_per_part = ATTEMPTS_PER_PART,
                                           .object_type = type,
                                           .part_type = type,
                                           .owed_aborts = owed_aborts_};
    result = MultipartUpload(service, target, {prepend_mountpoint(path), file, cancel}).run();
  }
  return result.success() ? changed_entry(path, /*isdir=*/false, file->size()) : result;
}

ConnectionResult S3Connection::rename(const std::string& from, const std::string& id,
                                      const std::string&, const std::string& to, const std::string&,
                                      bool isdir) {
  const S3Request target = locate(object_path(to, isdir));
  // The request would make a bucket rather than a copy, and the source would then be deleted.
  if (target.key().empty()) return FORBIDDEN;

  const HTTPConnectionResponse response =
      perform(target.for_copy_of(object_path(prepend_mountpoint(from), isdir), OCTET_STREAM));
  // NOT_FOUND would say that the source is gone.
  if (s3_error_code(response) == "NoSuchBucket") return GENERIC_ERROR;
  if (const auto copied = s3_result_of(response); !copied.success()) return copied;

  const ConnectionResult deleted = unlink(from, id, isdir);
  const bool source_is_gone = deleted.success() || deleted.error_code() == NOT_FOUND;
  return source_is_gone ? changed_entry(to, isdir) : deleted;
}

ConnectionResult S3Connection::unlink(const std::string& path, const std::string&, bool isdir) {
  const HTTPConnectionResponse response =
      send(locate(object_path(path, isdir)).for_object("DELETE", OCTET_STREAM));
  if (!response.ok || response.status == 204) return s3_result_of(response);
  get_credentials();
  return GENERIC_ERROR;
}
