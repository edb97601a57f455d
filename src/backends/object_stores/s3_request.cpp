#include "backends/object_stores/s3_request.h"

#include <set>

#include "backends/xml_reply.h"
#include "core/paths.h"
#include "core/text.h"

namespace {

// S3 reports these as 403 or 400, but they refuse the keys or our clock rather than the operation,
// which must therefore stay queued.
const std::set<std::string> SIGN_IN_ERRORS = {"InvalidAccessKeyId", "SignatureDoesNotMatch",
                                              "RequestTimeTooSkewed", "ExpiredToken"};

}  // namespace

S3Request::S3Request(const std::string& endpoint, const std::string& remote_path,
                     std::string region)
    : region(std::move(region)),
      container(container_from_path(remote_path)),
      url(endpoint + quote_uri(container)),
      path(remote_path.empty() ? "" : remote_path.substr(1 + container.size())) {}

HTTPConnectionRequest S3Request::for_bucket(HTTPConnectionRequest::Fields query) const {
  HTTPConnectionRequest request(url, std::move(query));
  if (region != DEFAULT_REGION) request.headers[REGION_HEADER] = region;
  return request;
}

HTTPConnectionRequest S3Request::for_object(const std::string& method,
                                            const std::string& content_type) const {
  HTTPConnectionRequest request = for_bucket({});
  request.url += quote_uri(path);
  request.method = method;
  request.content_type = content_type;
  return request;
}

HTTPConnectionRequest S3Request::for_copy_of(const std::string& source_path,
                                             const std::string& content_type) const {
  HTTPConnectionRequest request = for_object("PUT", content_type);
  request.headers["x-amz-copy-source"] = quote_uri(source_path);
  request.slow_reply = true;
  return request;
}

ConnectionResult s3_result_of(const HTTPConnectionResponse& response) {
  if (response.ok) {
    const XmlReply reply(response.body);
    return reply.root("Error") ? SERVER_ERROR : SUCCESS;
  }
  const std::string code = s3_error_code(response);
  if (SIGN_IN_ERRORS.contains(code)) return ConnectionResultError(401);
  // S3's rate limit comes with status 503.
  return code == "SlowDown" ? busy_result(response) : result_of(response);
}

std::string s3_error_code(const HTTPConnectionResponse& response) {
  const XmlReply reply(response.body);
  return reply.root("Error").text("Code");
}
