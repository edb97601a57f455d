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

  // Every change is answered 503 with "Retry-After: 2", as by a proxy in front of a busy server.
  void set_busy(bool busy) override;
  std::optional<std::chrono::seconds> busy_pause() const override {
    return std::chrono::seconds(2);
  }

  // The requests that were answered so far, each as "PUT /a b 201".
  std::vector<std::string> requests() const;

 private:
  const Security security_;
};
