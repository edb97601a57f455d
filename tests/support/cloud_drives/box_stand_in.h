// Box, as far as the back-end uses it. Like the service, it ignores letter case, keeps files and
// folders under paths of their own, answers with a smaller page than it was asked for, refuses
// offsets above 10,000 and an upload whose attributes come after the file, and deletes only a
// folder that is empty. Paged by marker, it may also answer with a page that it has emptied, as
// the service does of the items that the account may not see, and hand on a marker all the same.
#pragma once

#include <string>

#include "support/cloud_drives/drive_stand_in.h"

class BoxStandIn : public DriveStandIn {
 public:
  BoxStandIn();
  ~BoxStandIn() override { stop(); }

  Options options() const override;
  bool can_store_name(const std::string& name) const override;

  // Each page by marker is then preceded by such an empty page.
  std::atomic<bool> empties_pages = false;

 private:
  void serve(const Request& request, Response& response) override;
  bool is_public(const Request& request) const override { return request.path.starts_with("/d/"); }

  // These throw a refusal. `kind` is "files" or "folders".
  Item& item_of(const std::string& kind, const std::string& id);
  // The id of the folder that `place` names, where its name must be free for `item`.
  std::string free_place(const Json& place, const Item* item = nullptr);
  Json store(const Request& request, Item* file);

  // By marker when the request asks for it, else by offset.
  Json list_page(const Item& folder, const Request& request);
  // Where the page that the marker asks for starts. Throws a refusal for a marker not its own.
  static size_t start_after(const std::string& marker);
  static Json earlier_versions(const Item& file);
  static Json record_of(const Item& item);
};
