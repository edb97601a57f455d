#include "support/object_stores/b2_stand_in.h"

#include "core/hashes.h"
#include "core/log.h"
#include "core/text.h"

namespace {

constexpr char ACCOUNT_ID[] = "the-account";
// The back-end signs in with an application key, whose id is not the account's.
constexpr char KEY_ID[] = "the-key-id";
constexpr char APPLICATION_KEY[] = "the-application-key";
constexpr char BUCKET_ID[] = "the-bucket-id";
constexpr char UPLOAD_TOKEN[] = "the-upload-token";
constexpr std::string_view S3_BUCKET = "/s3/bucket/";
constexpr std::string_view COPY_BUCKET = "bucket/";
constexpr std::string_view MARKER = "/.bzEmpty";
// B2 serves downloads on a host of their own, and the interface's calls on another.
constexpr char API_PATH[] = "/api";
constexpr char DOWNLOAD_PATH[] = "/download";

}  // namespace

B2StandIn::B2StandIn() : DriveStandIn("", ItemTree("", "")) {}

Options B2StandIn::options() const {
  return {{"type", "b2"}, {"username", KEY_ID}, {"apiUrl", url()}, {"contentUrl", url() + "/s3"}};
}

std::deque<std::string> B2StandIn::answers() const { return {APPLICATION_KEY}; }

Tree B2StandIn::tree() {
  const LockedItems lock = items();
  Tree tree;
  for (const auto& [name, versions] : files_) tree["/" + name] = versions.back().content;
  tree = with_implied_folders(tree);
  std::erase_if(tree, [](const auto& entry) { return entry.first.ends_with(MARKER); });
  return tree;
}

std::string B2StandIn::token() const { return concat("account-token-", token_number_); }

void B2StandIn::refuse(Response& response, int status, const std::string& code) {
  reply_json(response, {{"status", status}, {"code", code}}, status);
}

void B2StandIn::serve(const Request& request, Response& response) {
  if (is_call(request, "GET", "/b2api/v2/b2_authorize_account")) {
    return authorize_account(request, response);
  }
  const bool is_upload = is_call(request, "POST", "/upload");
  if (request.get_header_value("Authorization") != (is_upload ? UPLOAD_TOKEN : token())) {
    return refuse(response, 401, "expired_auth_token");
  }
  if (is_upload) return upload(request, response);
  if (request.path.starts_with(S3_BUCKET)) {
    const bool is_copy = request.method == "PUT" && request.has_header("x-amz-copy-source");
    return is_copy ? copy(request, response) : serve_multipart(request, response);
  }
  if (is_call(request, "GET", concat(DOWNLOAD_PATH, "/b2api/v1/b2_download_file_by_id"))) {
    return download(request, response);
  }
  std::vector<std::string> call;
  if (is_call(request, request.method, concat(API_PATH, "/b2api/v1/*"), &call) &&
      call[0] != "b2_download_file_by_id") {
    serve_api(call[0], request, response);
  }
}

void B2StandIn::authorize_account(const Request& request, Response& response) const {
  const std::string login = encode_base64(concat(KEY_ID, ":", APPLICATION_KEY));
  if (request.get_header_value("Authorization") != "Basic " + login) {
    return refuse(response, 401, "unauthorized");
  }
  reply_json(response, {{"accountId", ACCOUNT_ID},
                        {"apiUrl", url() + API_PATH},
                        {"downloadUrl", url() + DOWNLOAD_PATH},
                        {"authorizationToken", token()}});
}

void B2StandIn::serve_api(const std::string& call, const Request& request, Response& response) {
  if (call == "b2_list_buckets") {
    // The token is good, but not for another account.
    if (request.get_param_value("accountId") != ACCOUNT_ID) {
      return refuse(response, 401, "unauthorized");
    }
    const Json bucket = {{"bucketName", "bucket"}, {"bucketId", BUCKET_ID}};
    return reply_json(response, {{"buckets", Json::array({bucket})}});
  }

  const Json query = Json::parse(request.body);
  if (call == "b2_delete_file_version") return delete_file_version(query, response);
  if (query.at("bucketId") != BUCKET_ID) return refuse(response, 400, "bad_bucket_id");
  if (call == "b2_list_file_names") return list_file_names(query, response);
  if (call == "b2_get_upload_url") {
    reply_json(response, {{"uploadUrl", url() + "/upload"}, {"authorizationToken", UPLOAD_TOKEN}});
  }
}

void B2StandIn::list_file_names(const Json& query, Response& response) const {
  const std::string prefix = query.value("prefix", "");
  const std::string delimiter = query.at("delimiter");
  Json records = Json::array();
  for (const auto& [name, versions] : files_) {
    if (!name.starts_with(prefix) || name < query.value("startFileName", "")) continue;
    const size_t end = name.find(delimiter, prefix.size());
    const Version& latest = versions.back();
    const Json record = end == std::string::npos
                            ? Json{{"fileName", name},
                                   {"fileId", latest.id},
                                   {"contentLength", latest.content.size()},
                                   {"fileInfo", latest.info}}
                            : Json{{"fileName", name.substr(0, end + 1)}, {"fileId", nullptr}};
    if (records.empty() || records.back() != record) records.push_back(record);
  }
  const Page page = page_of(records, 0);
  reply_json(response, {{"files", page.records},
                        {"nextFileName", page.next ? records[*page.next]["fileName"] : Json()}});
}

void B2StandIn::delete_file_version(const Json& query, Response& response) {
  if (query.at("fileId") == "") return refuse(response, 400, "bad_request");
  const auto file = files_.find(query.at("fileName"));
  const auto is_named = [&](const Version& version) { return query["fileId"] == version.id; };
  if (file == files_.end() || std::erase_if(file->second, is_named) == 0) {
    return refuse(response, 400, "file_not_present");
  }
  if (file->second.empty()) files_.erase(file);
  reply_json(response, query);
}

void B2StandIn::download(const Request& request, Response& response) const {
  for (const auto& [name, versions] : files_) {
    for (const Version& version : versions) {
      if (version.id != request.get_param_value("fileId")) continue;
      return reply_content(request, response, version.content);
    }
  }
  refuse(response, 404, "not_found");
}

void B2StandIn::upload(const Request& request, Response& response) {
  // The server library has undone the name's percent-encoding.
  const std::string name = request.get_header_value("X-Bz-File-Name");
  if (name.empty() || name.starts_with('/') || contains(name, "//") ||
      !request.has_header("Content-Length") || !request.has_header("Content-Type") ||
      request.get_header_value("X-Bz-Content-Sha1") !=
          hashes::digest_of<hashes::SHA1>(request.body)) {
    return refuse(response, 400, "bad_request");
  }
  Json info = Json::object();
  const std::string millis = request.get_header_value("X-Bz-Info-src_last_modified_millis");
  if (!millis.empty()) info["src_last_modified_millis"] = millis;
  reply_json(response, {{"fileId", store(name, request.body, info)}, {"fileName", name}});
}

void B2StandIn::serve_multipart(const Request& request, Response& response) {
  response.status = 200;
  if (request.method == "POST" && request.target.ends_with("?uploads")) {
    parts_.clear();
    upload_open_ = true;
    return response.set_content(
        "<InitiateMultipartUploadResult><UploadId>up</UploadId></InitiateMultipartUploadResult>",
        "application/xml");
  }
  if (request.get_param_value("uploadId") != "up" || !upload_open_) {
    return refuse(response, 404, "no_such_upload");
  }
  if (request.method == "PUT") {
    const int number = std::stoi(request.get_param_value("partNumber"));
    parts_[number] = request.body;
    return response.set_header("ETag", concat("tag", number));
  }
  if (request.method == "DELETE") {
    parts_.clear();
    upload_open_ = false;
    response.status = 204;
    return;
  }
  if (request.method != "POST") return refuse(response, 405, "method_not_allowed");

  std::string content;
  for (const auto& [number, part] : parts_) {
    if (!contains(request.body, concat("<ETag>tag", number, "</ETag>"))) {
      return refuse(response, 400, "invalid_part");
    }
    content += part;
  }
  upload_open_ = false;
  response.set_header("x-amz-version-id",
                      store(request.path.substr(S3_BUCKET.size()), content, Json::object()));
}

// A copy of the latest version of a file, within the bucket.
void B2StandIn::copy(const Request& request, Response& response) {
  std::string source = unquote_uri(request.get_header_value("x-amz-copy-source"));
  if (source.starts_with('/')) source.erase(0, 1);
  const auto file = source.starts_with(COPY_BUCKET) ? files_.find(source.substr(COPY_BUCKET.size()))
                                                    : files_.end();
  if (file == files_.end()) return refuse(response, 404, "NoSuchKey");
  const Version& latest = file->second.back();
  response.status = 200;
  response.set_header("x-amz-version-id",
                      store(request.path.substr(S3_BUCKET.size()), latest.content, latest.info));
  response.set_content("<CopyObjectResult></CopyObjectResult>", "application/xml");
}

std::string B2StandIn::store(const std::string& name, const std::string& content, Json info) {
  const std::string id = concat("4_z", ++versions_made_);
  files_[name].push_back({id, content, std::move(info)});
  return id;
}
