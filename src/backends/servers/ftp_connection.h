// A folder tree on an FTP server, with or without TLS, addressed by path.
//
// Servers allow a user few connections, so `ftp_mutex` lets one operation run at a time, downloads
// apart. It also guards `list_command` and `mlsd_listed_`. `versions_mutex_` guards `versions_`.
#pragma once

#include <map>
#include <mutex>

#include "http/http_connection.h"

class FTPConnection : public HTTPConnection {
 public:
  FTPConnection();

  void check_options(const Options& given) const override;

  void finish_setup() override;
  ConnectionResult listdir(const std::string& path, const std::string& id,
                           std::vector<RepoObject>& entries) override;
  std::optional<ConnectionResult> look_up_entry(const std::string& path) override;
  ConnectionResult download(const std::string& path, const std::string& key, char* buffer,
                            int64_t offset, int64_t length, int64_t file_size,
                            int32_t* got) override;
  std::string downloaded_version(const std::string& path) override;
  void close(const std::string& path) override;
  ConnectionResult mkdir(const std::string& name, const std::string& parent,
                         int64_t mtime) override;
  ConnectionResult upload(const std::string& path, const std::string& id,
                          const std::string& parent_id, std::shared_ptr<CacheFD> file,
                          CancelFlag* cancel) override;
  ConnectionResult rename(const std::string& from, const std::string& id,
                          const std::string& from_parent, const std::string& to,
                          const std::string& to_parent, bool isdir) override;
  ConnectionResult unlink(const std::string& path, const std::string& id, bool isdir) override;

  std::string root_object_id() override { return "0"; }
  // A control character ends an FTP command, and libcurl refuses one in an address.
  bool takes_name(const std::string& name) override;

  std::string full_uri_from_path(const std::string& path) const;

 private:
  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;

  // A volume path as commands name it: from the login folder, unless the remote root is absolute.
  std::string server_path(const std::string& path) const;
  HTTPConnectionResponse list(const std::string& path, const std::string& command);
  HTTPConnectionResponse send_commands(std::vector<std::string> commands);
  ConnectionResult reason_for_refusal(const std::string& path);
  // The result of an operation that needs `path` to exist.
  ConnectionResult result_for_source(const HTTPConnectionResponse& response,
                                     const std::string& path);
  ConnectionResult note_version(const std::string& path);

  std::string origin_;       // "ftp://" and the host
  std::string remote_root_;  // what follows it in `base_url`, decoded
  std::string list_command;
  // MLSD dates a file to the second, as its time and size of a file's own do: a LIST dates
  // it to the minute, or the day.
  bool mlsd_listed_ = false;
  std::recursive_mutex ftp_mutex;
  std::mutex versions_mutex_;
  std::map<std::string, std::string> versions_;  // by path: what the latest download read
};
