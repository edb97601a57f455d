// The Tidewell storage service, at the address in the option "host". It addresses files and folders
// by path, and lists a folder in one reply.
//
// `service_url` is written during set-up only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/http_connection.h"

class TidewellConnection : public HTTPConnection {
 public:
  TidewellConnection() { root_id = "0"; }

  void check_options(const Options& given) const override { require_web_address(given, "host"); }

  void finish_setup() override;
  // Only makes sure that the folder is there: every path has `mountpoint` in front.
  void set_root_id(const std::string& remote_path) override;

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

  // Nothing when the record has no name.
  static std::optional<RepoObject> ro_from_json(const Json& record);

 private:
  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;

  // `path` is a volume path; a remote one has the remote root in front.
  HTTPConnectionRequest request_for(const std::string& method, const std::string& path,
                                    HTTPConnectionRequest::Fields query = {}) const;
  HTTPConnectionRequest remote_request(const std::string& method, const std::string& remote_path,
                                       HTTPConnectionRequest::Fields query) const;
  ConnectionResult list_remote(const std::string& remote_path, std::vector<RepoObject>& entries);

  std::string service_url;
};
