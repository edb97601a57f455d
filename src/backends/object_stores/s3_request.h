// Where a path lies on a service with the S3 interface, and what its replies mean. The bucket is
// always the first component of the URL's path.
#pragma once

#include <string>

#include "http/http_request.h"

inline constexpr char DEFAULT_REGION[] = "us-east-1";
// Amazon names a bucket's region in it; our signer takes the region from it.
inline constexpr char REGION_HEADER[] = "x-amz-bucket-region";

struct S3Request {
  // `endpoint` ends with "/", and `remote_path` has the remote root in front.
  S3Request(const std::string& endpoint, const std::string& remote_path,
            std::string region = DEFAULT_REGION);

  // The path without its "/"; empty for the bucket itself.
  std::string key() const { return path.empty() ? "" : path.substr(1); }

  HTTPConnectionRequest for_bucket(HTTPConnectionRequest::Fields query) const;
  HTTPConnectionRequest for_object(const std::string& method,
                                   const std::string& content_type = "") const;
  // A copy, on the server, of the object at `source_path`, which has the remote root in front.
  HTTPConnectionRequest for_copy_of(const std::string& source_path,
                                    const std::string& content_type = "") const;

  std::string region;
  std::string container;
  std::string url;   // of the bucket
  std::string path;  // below the bucket: empty, or from a "/" on
};

// Like `result_of`, but it also reads an Error document. A copy or the commit of an upload answers
// 200 at once and may still end with one.
ConnectionResult s3_result_of(const HTTPConnectionResponse& response);
// The code of the reply's Error document, such as "NoSuchKey"; else empty.
std::string s3_error_code(const HTTPConnectionResponse& response);
