// OpenStack Swift, also as Rackspace Cloud Files and as hubiC. Containers are the folders of the
// root, and a folder below one is a name prefix, which an empty marker object keeps in being.
//
// It has no state of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/http_connection.h"

class SwiftConnection : public HTTPConnection {
 public:
  SwiftConnection();

  void check_options(const Options& given) const override;

  void finish_setup() override;
  std::string root_object_id() override { return ""; }
  // Only the marker would move, and leave the folder's files behind.
  bool can_rename_dir() override { return false; }
  bool rename_overwrites() override { return true; }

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

  // The entry for a container, an object or a folded prefix; nothing when the record is none.
  static std::optional<RepoObject> ro_from_json(const Json& record);

 private:
  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;

  std::string full_uri_from_path(const std::string& remote_path) const;
  // Gives the request its address, which is only known after signing in, and performs it.
  ConnectionResult perform_at(const std::string& remote_path, HTTPConnectionRequest request);

  ConnectionResult listbuckets(std::vector<RepoObject>& entries);
  ConnectionResult listfolder(const std::string& remote_path, std::vector<RepoObject>& entries);
  ConnectionResult list_pages(const std::string& remote_path, HTTPConnectionRequest::Fields query,
                              std::vector<RepoObject>& entries);
};
