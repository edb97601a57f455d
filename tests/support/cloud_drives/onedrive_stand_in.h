// OneDrive and SharePoint, as far as the back-end uses them. Every folder without a parent is the
// top of a drive, and the tree's root is the account's own: the library "Documents" of a site.
// Like the service, it ignores letter case, finds an item only in its own drive, takes only
// chunks that fit their session, and refuses the token at an address that authorises by itself.
// It knows the account's drive as "/drive" and by its id, refuses any other name for a drive,
// and moves nothing from one drive to another.
#pragma once

#include <map>
#include <string>

#include "support/cloud_drives/drive_stand_in.h"

class OneDriveStandIn : public DriveStandIn {
 public:
  // It is part of every address that authorises whoever holds it.
  static constexpr char SECRET[] = "held-secret";

  // "onedrive", "onedrivebusiness" or "sharepoint".
  explicit OneDriveStandIn(std::string type = "onedrive");
  ~OneDriveStandIn() override { stop(); }

  Options options() const override;
  std::string folder() const override { return type_ == "sharepoint" ? "/Documents" : ""; }

  // A further library of the root site, or of the sub-site at `site_path`. Gives its top's id.
  std::string add_library(const std::string& name, const std::string& site_path = "",
                          const std::string& site_title = "");
  // A folder in somebody else's drive. Gives its id.
  std::string add_shared_folder(const std::string& name);
  // The download addresses given so far are refused from now on.
  void expire_addresses() { ++address_age_; }

  // Like the service's, addresses of content and of sessions name `elsewhere()`. Further pages do
  // so only when this is set, as a reply might.
  std::atomic<bool> pages_elsewhere = false;

 private:
  struct Session {
    std::string folder_id;
    std::string name;
    std::string content{};
    std::optional<size_t> total{};
  };

  void serve(const Request& request, Response& response) override;
  bool is_public(const Request& request) const override { return request.path.starts_with("/at/"); }

  // These throw a refusal.
  void serve_account(const Request& request, Response& response);
  void serve_item(const Request& request, Response& response);
  Item& item_in(const std::string& drive, const std::string& id);
  static RefusedWith graph_refusal(int status, const std::string& code, const std::string& message);
  Json make_folder(const Item& parent, const Json& body);
  Json move(Item& item, const Json& body);
  Json store(const std::string& folder_id, const std::string& name, const std::string& content);
  Json open_session(Session session);
  void take_chunk(Session& session, const Request& request, Response& response);

  void reply_list(const Request& request, Response& response, const Json& records) const;
  std::string site_feed();
  Json libraries_of(const std::string& site_path);
  Json shared_items();
  Json versions_of(const Item& file);
  Json record_of(const Item& item);
  std::string drive_of(const Item& item);
  std::string address_of(const Item& file, const Revision& revision) const;

  const std::string type_;
  const std::string api_path_;
  std::atomic<int> address_age_ = 0;
  std::map<std::string, Session> sessions_;
};
