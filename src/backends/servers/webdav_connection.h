// A folder tree on a WebDAV server, addressed by path. It has no lock: `login_refused_` is atomic,
// and nothing else changes after set-up.
#pragma once

#include "http/http_connection.h"

class WebDAVConnection : public HTTPConnection {
 public:
  WebDAVConnection();

  void check_options(const Options& given) const override {
    require_web_address(given, "host", true);
  }

  void finish_setup() override;
  ConnectionResult listdir(const std::string& path, const std::string& id,
                           std::vector<RepoObject>& entries) override;
  std::optional<ConnectionResult> look_up_entry(const std::string& path) override;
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

  std::string root_object_id() override { return "0"; }
  uint64_t cache_max_filesize() override { return cache_max_size(); }
  // Some servers write a file where it is as its bytes arrive.
  bool shows_only_whole_uploads() override { return false; }

  std::string full_uri_from_path(const std::string& path) const;

 private:
  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;

  HTTPConnectionRequest request_for(const std::string& method, const std::string& path) const;
  // Performs the request, and tells the host when that shows the password to be wrong.
  HTTPConnectionResponse ask_server(const HTTPConnectionRequest& request);

  std::atomic<bool> login_refused_ = false;
};
