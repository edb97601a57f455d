// Amazon's request signatures for S3, versions 2 and 4, in the narrow form that our requests need:
// the body is never hashed, and version 4 signs the request's `query` but no query in its `url`.
// Nothing here keeps any state.
#pragma once

#include <cstdint>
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

}  // namespace AWSSIG
