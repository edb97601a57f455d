// Google Drive, through version 3 of its web interface. Everything is addressed by id, and a folder
// may hold several objects of one name. A Google document has no content of its own, so it is
// shown as a shortcut file that opens it in the browser.
//
// `root_id_mutex` guards `root_id` and `account_root_id`. It is never held across a request, since
// the first authorisation asks for the root too. `mounted_team_drive_` is written during set-up.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/json_reply.h"
#include "http/http_connection.h"

class GDriveConnection : public HTTPConnection {
 public:
  GDriveConnection();

  void finish_setup() override;
  void set_root_id(const std::string& remote_path) override;
  std::string root_object_id() override;
  Usage usage() override;
  bool in_revisions_view(const std::string& path) override;

  bool is_list_changes_supported() override { return true; }
  ConnectionResult listdirfull(std::vector<RepoObject>& entries) override {
    return listdirfull(entries, "");
  }
  // One page of all the account's files; the first for the empty token.
  ConnectionResult listdirfull(std::vector<RepoObject>& entries, const std::string& page_token);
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
  // Moves it to the trash.
  ConnectionResult unlink(const std::string& path, const std::string& id, bool isdir) override;

  // Nothing when the record is not that of a file or folder.
  static std::optional<RepoObject> ro_from_json(const Json& record);
  // The first component.
  static std::string teamDriveFromPath(const std::string& path);

 protected:
  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;

 private:
  // Where a folder lies.
  struct Location {
    std::string team_drive;  // empty in the account's own drive
    std::string path;        // from the volume's root, or from a team drive that the path named
  };

  // Nothing when the path names a team drive that the volume does not know.
  std::optional<Location> locate(const std::string& path, bool in_view);
  std::string children_query(const std::string& id);
  bool is_account_root(const std::string& id);
  ConnectionResult listTeamDrives(std::vector<RepoObject>& entries);
  ConnectionResult listRevisions(const std::string& file_id, std::vector<RepoObject>& entries);
  // Appends the records under `key` of every page, or none.
  ConnectionResult list_pages(HTTPConnectionRequest request, const char* key,
                              const RecordReader& read, std::vector<RepoObject>& entries);

  // The address of an object; of the collection for the empty id.
  std::string files_url(const std::string& id = "") const;

  std::mutex root_id_mutex;
  std::string account_root_id;
  std::string mounted_team_drive_;  // set when the volume's root is a team drive or lies in one
};
