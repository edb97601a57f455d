// The Tidewell service: one resource, below which every file and folder has its path.
#pragma once

#include "support/cloud_drives/drive_stand_in.h"

class TidewellStandIn : public DriveStandIn {
 public:
  TidewellStandIn() : DriveStandIn("/oauth/token", ItemTree("top", "item")) {}
  ~TidewellStandIn() override { stop(); }

  Options options() const override { return {{"type", "tidewell"}, {"host", url()}}; }

 private:
  void serve(const Request& request, Response& response) override;
  void list(const Item& folder, Response& response);
  // These return the status.
  int write(const std::string& path, const Request& request);
  int move(Item* source, const Item& parent, const std::string& name);
};
