// Google Drive, as far as the back-end uses it. Like the service, it takes several items of one
// name in a folder, shows a team drive's items only to a request that asks for that drive, and
// takes a multipart upload only with a length and a type for each part. As in its version 3, a
// record says in "capabilities" what the user may do, and lists "permissions" only to one who may
// share the item.
#pragma once

#include <string>
#include <vector>

#include "support/cloud_drives/drive_stand_in.h"

class GDriveStandIn : public DriveStandIn {
 public:
  static constexpr char ROOT_ID[] = "0AMyDrive";

  GDriveStandIn();
  ~GDriveStandIn() override { stop(); }

  Options options() const override;

  // Each returns the new item's id.
  std::string add_document(const std::string& name, const std::string& link);
  std::string add_team_drive(const std::string& name);
  // One that the user may only read is no more than that to the service either.
  std::string add_shared_file(const std::string& name, const std::string& content,
                              bool writable = true);

 private:
  void serve(const Request& request, Response& response) override;

  void list_files(const Request& request, Response& response);
  void list_team_drives(const Request& request, Response& response);
  void list_revisions(const Request& request, Response& response, const Item& file);
  void get(const Request& request, Response& response, const Item& item);
  void create(const Request& request, Response& response, const Json& metadata,
              const std::string& content);
  void change(const Request& request, Response& response, Item& item, const Json& metadata);
  void reply_page(const Request& request, Response& response, const char* key, const Json& records);
  static void refuse(Response& response, int status, const std::string& reason);

  // Null also for a team drive's item, unless the request says that it can handle one.
  Item* visible_item(const Request& request, const std::string& id);
  // Empty outside team drives.
  std::string team_drive_of(const Item& item);
  static Json record_of(const Item& item);
};
