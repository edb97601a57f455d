// Google Cloud Storage's JSON interface over one project. Its objects are flat: each bucket is a
// folder of the item tree, whose files have whole object names.
#pragma once

#include "support/cloud_drives/drive_stand_in.h"

class GCloudStandIn : public DriveStandIn {
 public:
  GCloudStandIn();
  ~GCloudStandIn() override { stop(); }

  Options options() const override;
  std::string folder() const override { return "/bucket"; }
  Tree tree() override;
  bool has_remote_root() const override { return false; }

 private:
  void serve(const Request& request, Response& response) override;
  void list_buckets(const Request& request, Response& response);
  void list_objects(const Item& bucket, const Request& request, Response& response);
  void reply_page(const Json& values, const Request& request, Response& response) const;
  void insert(const Item& bucket, const Request& request, Response& response);
  void serve_object(const Item& object, const Request& request, Response& response);
};
