// Dropbox, as far as the back-end uses it. Like the service, it ignores letter case, makes missing
// parent folders, takes the arguments of a call that sends no file content only as a JSON body,
// and answers every refusal that concerns a path with status 409. A content call must carry its
// arguments in "Dropbox-API-Arg", and a download must have an empty body.
#pragma once

#include <map>
#include <string>

#include "core/text.h"
#include "support/cloud_drives/drive_stand_in.h"

class DropboxStandIn : public DriveStandIn {
 public:
  DropboxStandIn();
  ~DropboxStandIn() override { stop(); }

  Options options() const override;
  // Not a limit of the service: our server library percent-decodes the header that holds the path.
  bool can_store_name(const std::string& name) const override { return unquote_uri(name) == name; }
  int sessions_started() const { return session_count_; }

 private:
  void serve(const Request& request, Response& response) override;

  // These throw a refusal.
  Json answer(const Request& request);
  Json list_page(const Item& folder, size_t start);
  Json list_revisions(const Json& arguments);
  Json create_folder(const std::string& path);
  Json move(const Json& arguments);
  Json store(const Json& commit, const std::string& content);
  std::string& session_at(const Json& cursor);
  const std::string& content_of(const std::string& address);
  // By path or by id.
  Item& item_at(const std::string& address, const std::string& argument);
  Item& parent_for(const std::string& path);

  static Json record_of(const Item& item);
  static Json record_of(const Item& file, const Revision& revision);

  std::map<std::string, std::string> sessions_;  // the bytes so far
  std::atomic<int> session_count_ = 0;
};
