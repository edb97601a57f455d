// Box. Files and folders are addressed by id, each kind under a path of its own; the id of an
// earlier version is its file's, "|" and its own. It keeps no state beyond its base's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/http_connection.h"

class RevisionsListing;

class BoxConnection : public HTTPConnection {
 public:
  BoxConnection();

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
  Usage usage() override;

  std::string folded_name(const std::string& name) override;
  bool in_revisions_view(const std::string& path) override;

 private:
  std::string item_url(const std::string& id, bool isdir) const;

  // Nothing for a record that can't be read.
  static std::optional<RepoObject> ro_from_json(const Json& item);

  ConnectionResult list_items(const std::string& folder_id, const RevisionsListing& view,
                              std::vector<RepoObject>& entries);
  ConnectionResult listRevisions(const std::string& path, const std::string& id,
                                 std::vector<RepoObject>& entries);

  // Makes or moves an item, as `method` says.
  ConnectionResult place_item(const std::string& method, const std::string& url,
                              const std::string& name, const std::string& parent_id);

  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;
  ConnectionResult get_content_url(const std::string& id, std::string& url);
};
