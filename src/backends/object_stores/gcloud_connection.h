// Google Cloud Storage, through its JSON interface. The buckets of the project in the option "host"
// are the folders of the root, and a folder below one is a name prefix, which an empty object of
// that name keeps in being. There is no remote root.
//
// It has no state of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/http_connection.h"

class GCloudConnection : public HTTPConnection {
 public:
  void check_options(const Options& given) const override { require_options(given, {"host"}); }
  void finish_setup() override;
  std::string root_object_id() override { return "0"; }
  bool can_rename_remotely() override { return false; }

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

  // The entry for a bucket, an object or a prefix; nothing when the value is none of these.
  static std::optional<RepoObject> ro_from_json(const Json& value);

 private:
  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;

  HTTPConnectionRequest listing_request(const std::string& path) const;
  HTTPConnectionRequest upload_request(const std::string& path, const std::string& type) const;
  std::string object_url(const std::string& path) const;
};
