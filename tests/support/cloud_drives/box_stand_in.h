// Box, as far as the back-end uses it. Like the service, it ignores letter case, keeps files and
// folders under paths of their own, answers with a smaller page than it was asked for, and deletes
// only a folder that is empty.
#pragma once

#include <string>

#include "support/cloud_drives/drive_stand_in.h"

class BoxStandIn : public DriveStandIn {
 public:
  BoxStandIn();
  ~BoxStandIn() override { stop(); }

  Options options() const override;
  bool can_store_name(const std::string& name) const override;

 private:
  void serve(const Request& request, Response& response) override;
  bool is_public(const Request& request) const override { return request.path.starts_with("/d/"); }

  // These throw a refusal. `kind` is "files" or "folders".
  Item& item_of(const std::string& kind, const std::string& id);
  // The id of the folder that `place` names, where its name must be free for `item`.
  std::string free_place(const Json& place, const Item* item = nullptr);
  Json store(const Request& request, Item* file);

  Json list_page(const Item& folder, size_t offset);
  static Json earlier_versions(const Item& file);
  static Json record_of(const Item& item);
};
