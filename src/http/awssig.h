// Amazon's request signatures for S3, versions 2 and 4, in the narrow form that our requests need:
// the body is never hashed, and version 4 signs the request's `query` but no query in its `url`.
// Nothing here keeps any state.
#pragma once

#include <string>

struct HTTPConnectionRequest;

namespace AWSSIG {

// A URL in pieces. Nothing is checked or decoded; scheme and host are put in lower case.
struct url {
  url() = default;
  // A text without "://" is all `protocol`.
  explicit url(const std::string& text);

  std::string protocol;
  std::string host;  // with the port
  std::string path;  // from its "/" on; may be empty
  std::string query;
};

// Each sets the request's date header and "Authorization". Version 4 signs every header, and needs
// "host" and "x-amz-content-sha256" among them.
void sign_complete_request_v4(HTTPConnectionRequest& request, const std::string& access_key,
                              const std::string& secret_key, const std::string& region);
void sign_complete_request_v2(HTTPConnectionRequest& request, const std::string& access_key,
                              const std::string& secret_key);

std::string string_to_hex(const std::string& bytes);  // in upper case
std::string hashed_string_payload(const std::string& payload);
std::string hashed_empty_payload();

}  // namespace AWSSIG
