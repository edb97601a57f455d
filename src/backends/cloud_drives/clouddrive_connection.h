// Amazon Cloud Drive. Every file and folder is a node with an id, and each account has endpoints of
// its own, which are asked for once.
//
// `mutex_` guards the writing of the endpoints, which never change after that, and the root's ids.
// It is never held across a request: signing in calls back into this class.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/http_connection.h"

class CloudDriveConnection : public HTTPConnection {
 public:
  CloudDriveConnection() { id_based = true; }

  void finish_setup() override;
  // Empty as long as the service has not told it.
  std::string root_object_id() override;
  Usage usage() override;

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

  // Nothing when the value is no node.
  static std::optional<RepoObject> ro_from_json(const Json& node);

 private:
  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;

  // The endpoints may be read once this has succeeded.
  ConnectionResult ensure_metadata_endpoint();
  ConnectionResult ensure_root();
  std::string id_or_root(const std::string& id) { return id.empty() ? root_object_id() : id; }
  HTTPConnectionResponse fetch_page(const HTTPConnectionRequest& request);

  std::mutex mutex_;
  std::string metadata_url;
  std::string content_url;
  std::string root_node_id;
};
