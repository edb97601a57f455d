// Stands in for Backblaze B2: an account with one bucket, whose files keep all their versions.
// It is signed in to with an application key, and names the account only in its reply.
//
// Below "/s3" it also takes multipart uploads and copies that carry the account's token, as the
// back-end sends them. That part only checks their form; it says nothing of what B2 would accept.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/cloud_drives/drive_stand_in.h"

class B2StandIn : public DriveStandIn {
 public:
  B2StandIn();
  ~B2StandIn() override { stop(); }

  Options options() const override;
  std::deque<std::string> answers() const override;
  std::string folder() const override { return "/bucket"; }
  Tree tree() override;

  // Ends the validity of the account's token, as a day's passing does.
  void expire_token() { ++token_number_; }

 private:
  struct Version {
    std::string id;
    std::string content;
    Json info;
  };

  bool is_public(const Request&) const override { return true; }  // the tokens are B2's own
  void serve(const Request& request, Response& response) override;
  std::string token() const;
  static void refuse(Response& response, int status, const std::string& code);

  void authorize_account(const Request& request, Response& response) const;
  void serve_api(const std::string& call, const Request& request, Response& response);
  void list_file_names(const Json& query, Response& response) const;
  void delete_file_version(const Json& query, Response& response);
  void download(const Request& request, Response& response) const;
  void upload(const Request& request, Response& response);
  void serve_multipart(const Request& request, Response& response);
  void copy(const Request& request, Response& response);
  std::string store(const std::string& name, const std::string& content, Json info);

  std::atomic<int> token_number_ = 0;
  int versions_made_ = 0;
  std::map<std::string, std::vector<Version>> files_;  // by name, oldest first
  std::map<int, std::string> parts_;
  bool upload_open_ = false;  // begun, and neither completed nor aborted
};
