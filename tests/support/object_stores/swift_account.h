// A container of its own on the real Swift, reached through a stand-in for the services that hand
// out Swift's token: Keystone v2, and hubiC's sign-in.
#pragma once

#include <string>

#include "support/loopback_server.h"
#include "support/object_stores/swift_server.h"
#include "support/test_account.h"

class SwiftAccount : public TestAccount {
 public:
  SwiftAccount();

  Options options() const override;
  // The root of such an account is the container "default".
  Options hubic_options() const;
  // The password, the API key and hubiC's refresh token alike.
  std::deque<std::string> answers() const override { return {SwiftServer::KEY}; }
  std::string folder() const override { return "/" + container_; }

  Tree tree() override;
  void go_down() override { swift.stop(); }
  void come_back() override { swift.start(); }
  int entries_to_page() const override { return 2 * SwiftServer::PAGE_SIZE + 1; }

  std::string content_type(const std::string& path) const;

  SwiftServer& swift = SwiftServer::shared();

 private:
  const std::string container_ = swift.make_container();
  LoopbackServer identity_;
};

// Answers as the identity services do, and leads whoever signs in to `storage_url`.
LoopbackServer::Handler swift_identity(const std::string& storage_url, const std::string& token);
// For an identity service of that kind.
Options swift_options(const LoopbackServer& identity);
