// A fresh bucket on the shared Swift, reached through its S3 layer.
#pragma once

#include "support/object_stores/swift_server.h"
#include "support/test_account.h"

class S3Account : public TestAccount {
 public:
  // The server checks both; an account takes version 4 only for Amazon's own address.
  enum Signature { VERSION_2, VERSION_4 };

  explicit S3Account(Signature signature = VERSION_2, const SwiftServer::Headers& headers = {})
      : bucket(server.make_container(headers)), signature_(signature) {}
  ~S3Account() override { server.start(); }

  Options options() const override {
    return {{"type", "s3"},
            {"username", SwiftServer::USER},
            {signature_ == VERSION_2 ? "host" : "apiUrl", server.url()}};
  }
  std::deque<std::string> answers() const override { return {SwiftServer::KEY}; }
  std::string folder() const override { return "/" + bucket; }
  Tree tree() override { return with_implied_folders(server.objects(bucket)); }
  void go_down() override { server.stop(); }
  void come_back() override { server.start(); }

  int entries_to_page() const override { return 2 * SwiftServer::PAGE_SIZE; }
  bool reports_missing_on_delete() const override { return false; }

  SwiftServer& server = SwiftServer::shared();
  const std::string bucket;

 private:
  const Signature signature_;
};
