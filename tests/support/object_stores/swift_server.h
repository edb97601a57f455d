// A real OpenStack Swift on 127.0.0.1 that speaks both Swift and S3. A bucket and the container of
// the same name are the same thing.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/files.h"

class SwiftServer {
 public:
  // For S3, the access key and its secret.
  static constexpr char USER[] = "test:tester";
  static constexpr char KEY[] = "testing";
  // Small, so that paging is tested all along. An S3 page holds one entry less.
  static constexpr int PAGE_SIZE = 10;

  // Starting takes seconds, so the tests of a program share one, each with containers of its own.
  // Its processes end with the thread that started them: call this and `start` on the main one.
  static SwiftServer& shared();

  // The S3 address (path style), without a final "/".
  std::string url() const;
  // What an identity service would hand out.
  std::string storage_url() const;
  const std::string& token() const { return token_; }

  // An outage, and its end on the same port. The objects and the token outlast it.
  void stop();
  void start();

  // A way in that goes past our own code. `path` is "/container" or "/container/name" as it is
  // called. These throw on failure.
  using Headers = std::multimap<std::string, std::string>;
  void put(const std::string& path, const std::string& content = "", const Headers& headers = {});
  std::string get(const std::string& path) const;
  // Makes a container under a name that no other test has, and returns that name.
  std::string make_container(const Headers& headers = {});
  // Every object by "/" and its name, with its content.
  Tree objects(const std::string& container) const;

 private:
  SwiftServer();

  Arguments server_command(const std::string& name) const;
  void sign_in();
  std::string request(const std::string& method, const std::string& target,
                      const std::string& body = "", const Headers& headers = {}) const;

  TempFolder folder_;
  const int port_ = free_port();
  std::list<ChildProcess> storage_;
  std::optional<ChildProcess> proxy_;
  std::string token_;
  int containers_made_ = 0;
};
