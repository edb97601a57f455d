// Amazon Cloud Drive: endpoint discovery, and the two endpoints that it names.
#pragma once

#include "support/cloud_drives/drive_stand_in.h"

class CloudDriveStandIn : public DriveStandIn {
 public:
  CloudDriveStandIn();
  ~CloudDriveStandIn() override { stop(); }

  Options options() const override;

 private:
  void serve(const Request& request, Response& response) override;
  void serve_node(Item& node, const Request& request, Response& response);
  void list_children(const Item& folder, const Request& request, Response& response);
  void create(const Json& metadata, const Request& request, Response& response);
  void patch(Item& node, const Json& changes, Response& response);
  // Answers for the service when `node`, which is null for a new one, can't have that place.
  bool refuses_place(const Item* node, const std::string& parent_id, const std::string& name,
                     Response& response);
  static void store_content(Item& file, const Request& request, Response& response);
};
