// Backblaze B2, through its native interface; only very large files go to its S3 endpoint. Buckets
// are the folders at the root. Files are addressed by path, but read and deleted by their id, and
// an empty folder is kept alive by a marker file in it.
//
// `buckets_mutex_` guards `bucket_ids`; it is a leaf lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/object_stores/multipart_upload.h"
#include "http/http_connection.h"

class B2Connection : public HTTPConnection {
 public:
  B2Connection() { authorization_type = AUTH_B2; }

  void check_options(const Options& given) const override { require_options(given, {"username"}); }

  void finish_setup() override;

  ConnectionResult listdir(const std::string& path, const std::string& id,
                           std::vector<RepoObject>& entries) override;
  ConnectionResult mkdir(const std::string& name, const std::string& parent,
                         int64_t mtime) override;
  ConnectionResult upload(const std::string& path, const std::string& id,
                          const std::string& parent_id, std::shared_ptr<CacheFD> file,
                          CancelFlag* cancel) override;
  // Of a file: a copy through the S3 endpoint, then the deletion of the source. The volume never
  // asks for it, as `can_rename` says.
  ConnectionResult rename(const std::string& from, const std::string& id,
                          const std::string& from_parent, const std::string& to,
                          const std::string& to_parent, bool isdir) override;
  // Deletes the one version that `id` names, so the one before it may come to light.
  ConnectionResult unlink(const std::string& path, const std::string& id, bool isdir) override;

  std::string root_object_id() override { return "0"; }
  bool can_rename() override { return false; }
  uint64_t cache_max_filesize() override { return LARGE_FILE_SIZE; }
  bool is_folder_marker(const RepoObject& entry) const override;

  // A file of this size or more goes up in parts of this size.
  uint64_t part_size = LARGE_FILE_SIZE;

 private:
  static constexpr uint64_t LARGE_FILE_SIZE = 10'000'000'000;

  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;

  // The private members take remote paths, and need `authorize` to have succeeded.
  HTTPConnectionRequest api_request(const std::string& call, Json body = nullptr) const;
  // The account's host for "url" ("apiUrl" or "downloadUrl"), which the sign-in names.
  std::string account_url(const char* url) const;
  ConnectionResult find_bucket_id(const std::string& path, std::string& id);

  ConnectionResult listbuckets(std::vector<RepoObject>& entries);
  ConnectionResult listfolder(const std::string& path, std::vector<RepoObject>& entries);

  // Fills in the request that stores an object, but for its content and checksum.
  ConnectionResult upload_request(const std::string& path, HTTPConnectionRequest& request);
  ConnectionResult upload_whole(const UploadSource& source);
  ConnectionResult upload_in_parts(const UploadSource& source);
  ConnectionResult delete_version(const std::string& path, const std::string& id);
  ConnectionResult delete_folder(const std::string& path);

  std::string s3_endpoint;  // with a final "/"

  std::mutex buckets_mutex_;
  std::map<std::string, std::string> bucket_ids;
  OwedAborts owed_aborts_;
};
