// Apache with mod_dav.
#pragma once

#include <vector>

#include "support/servers/folder_account.h"

class WebDAVAccount : public FolderAccount {
 public:
  enum Security { BASIC, DIGEST, BASIC_OVER_TLS };

  explicit WebDAVAccount(Security security = BASIC);

  Options options() const override;
  void go_down() override;

  // Has every change answered 503 with "Retry-After: 2", or no longer.
  void set_busy(bool busy);

  // The requests that were answered so far, each as "PUT /a b 201".
  std::vector<std::string> requests() const;

 private:
  const Security security_;
};
