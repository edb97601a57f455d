// Dropbox, through version 2 of its web interface. Changes and listings are addressed by path. The
// service refuses names with "~$", as the lock files of office programs have, so it is given "~!"
// in their place. The host supplies the access token. There is no state to guard.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/http_connection.h"

class DropboxConnection : public HTTPConnection {
 public:
  // A file of this size or more goes through an upload session, in chunks of this size.
  static constexpr uint64_t CHUNK_SIZE = 50'000'000;

  DropboxConnection() { authorization_type = AUTH_OAUTH2; }

  void finish_setup() override;
  // Only makes sure that the folder is there: every path has `mountpoint` in front.
  void set_root_id(const std::string& remote_path) override;
  std::string root_object_id() override { return ""; }
  Usage usage() override;
  std::string folded_name(const std::string& name) override;
  bool in_revisions_view(const std::string& path) override;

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

  // Nothing when the record is not that of a file or folder.
  static std::optional<RepoObject> ro_from_json2(const Json& record);

 protected:
  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;

 private:
  // One upload session.
  struct DropboxUploadHandle {
    std::string path;        // the remote one
    std::string session_id;  // empty until the first chunk is accepted
    uint64_t offset = 0;     // the bytes accepted so far
    int64_t mtime = 0;

    Json cursor() const { return {{"offset", offset}, {"session_id", session_id}}; }
  };

  ConnectionResult listRevisions(const std::string& file, std::vector<RepoObject>& entries);

  ConnectionResult upload_at_once(const UploadSource& source);
  ConnectionResult upload_in_session(const UploadSource& source);
  ConnectionResult upload_chunk(DropboxUploadHandle& session, const UploadSource& source);
  ConnectionResult commit_chunked_upload(const DropboxUploadHandle& session);

  // The service's path for a volume path; empty for the account's root.
  std::string remote_path_of(const std::string& path) const;
  HTTPConnectionResponse call(const std::string& function, Json arguments);
  HTTPConnectionResponse list_folder(const std::string& remote_path);
  ConnectionResult list_remote(const std::string& remote_path, std::vector<RepoObject>& entries);
  // The body is file content, so the arguments, if there are any, travel in a header.
  HTTPConnectionRequest content_request(const std::string& function, const Json& arguments) const;
  HTTPConnectionRequest upload_request(const std::string& function, const Json& arguments) const;
};
