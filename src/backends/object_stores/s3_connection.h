// Amazon S3, and other stores with its interface. Buckets are the folders at the root, and a
// folder is an empty object whose key ends with "/". In the legacy host mode, ".versions" at the
// top of each bucket (or of the remote root) is a view of the objects' earlier versions.
//
// `regions_mutex_` guards `container_regions`; it is a leaf lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/object_stores/multipart_upload.h"
#include "backends/object_stores/s3_request.h"
#include "http/http_connection.h"

class XmlElement;

class S3Connection : public HTTPConnection {
 public:
  void check_options(const Options& given) const override { require_options(given, {"username"}); }
  void finish_setup() override;

  ConnectionResult listdir(const std::string& path, const std::string& id,
                           std::vector<RepoObject>& entries) override;
  ConnectionResult mkdir(const std::string& name, const std::string& parent,
                         int64_t mtime) override;
  ConnectionResult upload(const std::string& path, const std::string& id,
                          const std::string& parent_id, std::shared_ptr<CacheFD> file,
                          CancelFlag* cancel) override;
  ConnectionResult rename(const std::string& from, const std::string& id,
                          const std::string& from_parent, const std::string& to,
                          const std::string& to_parent, bool isdir) override;
  ConnectionResult unlink(const std::string& path, const std::string& id, bool isdir) override;

  std::string root_object_id() override { return ""; }
  bool can_rename_dir() override { return false; }
  bool rename_overwrites() override { return true; }
  bool in_revisions_view(const std::string& path) override;

  // A file of this size or more goes up in parts of this size.
  uint64_t part_size = 500'000'000;

 private:
  using Fields = HTTPConnectionRequest::Fields;
  // Takes a page's entries. Returns the parameters that lead to the next page, should there be
  // one, or nothing when no further page is of interest.
  using PageReader = std::function<std::optional<Fields>(const XmlElement& page)>;

  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;

  void get_credentials();
  // Performs the request, and after a refusal lets the host correct the keys.
  HTTPConnectionResponse send(const HTTPConnectionRequest& request);

  S3Request locate(const std::string& path) const;
  std::string region_from_container(const std::string& container) const;
  // False when `region` is no name of a region.
  bool learn_region(const std::string& container, const std::string& region);
  // The top folder of the view of versions that `path` would belong to.
  std::string revisions_top(const std::string& path) const;

  ConnectionResult listbuckets(std::vector<RepoObject>& entries);
  ConnectionResult listfolder(const std::string& path, std::vector<RepoObject>& entries);
  ConnectionResult listRevisions(const std::string& path, std::vector<RepoObject>& entries);
  ConnectionResult list_pages(const std::string& path, Fields query, const char* document_name,
                              const PageReader& read_page);
  HTTPConnectionResponse query_bucket(const std::string& path, const Fields& query);

  std::string host;  // the endpoint, with a final "/"
  bool is_aws = false;
  OwedAborts owed_aborts_;

  mutable std::mutex regions_mutex_;
  std::map<std::string, std::string> container_regions;
};
