#include "http/awssig.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/clock.h"
#include "core/hashes.h"
#include "core/text.h"
#include "core/time_format.h"
#include "http/http_request.h"

namespace AWSSIG {
namespace {

constexpr char AWS4[] = "AWS4";
constexpr char AWS4_REQUEST[] = "aws4_request";
constexpr char ALGORITHM_V4[] = "AWS4-HMAC-SHA256";
constexpr char SERVICE[] = "s3";

// Tabs stay.
std::string trim(const std::string& value) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

template <typename Map>
std::string value_of(const Map& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? "" : found->second;
}

void append_item(std::string& list, char separator, const std::string& item) {
  if (!list.empty()) list += separator;
  list += item;
}

// By lower-case name. An empty "Expect" only tells libcurl to leave its own out, and is not sent.
std::multimap<std::string, std::string> headers_to_sign(const HTTPConnectionRequest& request) {
  std::multimap<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    if (value.empty() && equals_ignoring_case(name, "Expect")) continue;
    headers.emplace(to_lower(name), trim(value));
  }
  return headers;
}

std::string header_lines(const HTTPConnectionRequest& request, const std::string& name_prefix) {
  std::string lines;
  for (const auto& [name, value] : headers_to_sign(request)) {
    if (name.starts_with(name_prefix)) lines += name + ":" + value + "\n";
  }
  return lines;
}

// --- Version 4 ---

std::string ISO8601_date(int64_t time) { return format_utc(time, "%Y%m%dT%H%M%SZ"); }

std::string utc_yyyymmdd(int64_t time) { return format_utc(time, "%Y%m%d"); }

std::string EncodeHMACSHA256(const std::string& key, const std::string& data, bool hex) {
  const std::string digits = hashes::hmac<hashes::SHA256>(data, key);
  return hex ? digits : HexToBytes(digits);
}

std::string canonical_uri_v4(const HTTPConnectionRequest& request) {
  const std::string path = url(request.url).path;
  return path.empty() ? "/" : path;
}

std::string canonical_query_string_v4(const HTTPConnectionRequest& request) {
  std::string query;
  for (const auto& [name, value] : request.query) {
    append_item(query, '&', name + "=" + percent_encode(value));
  }
  return query;
}

std::string canonical_headers_v4(const HTTPConnectionRequest& request) {
  return header_lines(request, "");
}

std::string signed_headers_v4(const HTTPConnectionRequest& request) {
  std::string names;
  for (const auto& [name, value] : headers_to_sign(request)) append_item(names, ';', name);
  return names;
}

std::string canonical_request_v4(const HTTPConnectionRequest& request) {
  return request.method + "\n" + canonical_uri_v4(request) + "\n" +
         canonical_query_string_v4(request) + "\n" + canonical_headers_v4(request) + "\n" +
         signed_headers_v4(request) + "\n" + value_of(request.headers, "x-amz-content-sha256");
}

std::string credential_scope_v4(int64_t time, const std::string& region) {
  return utc_yyyymmdd(time) + "/" + region + "/" + SERVICE + "/" + AWS4_REQUEST;
}

std::string calculate_authorization_header_v4(const HTTPConnectionRequest& request, int64_t time,
                                              const std::string& access_key,
                                              const std::string& secret_key,
                                              const std::string& region) {
  std::string signing_key = AWS4 + secret_key;
  for (const std::string& data :
       {utc_yyyymmdd(time), region, std::string(SERVICE), std::string(AWS4_REQUEST)}) {
    signing_key = EncodeHMACSHA256(signing_key, data, false);
  }
  const std::string algorithm = ALGORITHM_V4;
  const std::string scope = credential_scope_v4(time, region);
  const std::string to_sign = algorithm + "\n" + ISO8601_date(time) + "\n" + scope + "\n" +
                              hashed_string_payload(canonical_request_v4(request));
  return algorithm + " Credential=" + access_key + "/" + scope +
         ", SignedHeaders=" + signed_headers_v4(request) +
         ", Signature=" + EncodeHMACSHA256(signing_key, to_sign, true);
}

// --- Version 2 ---

std::string EncodeHMACSHA1(const std::string& key, const std::string& data, bool hex) {
  const std::string digits = hashes::hmac<hashes::SHA1>(data, key);
  return hex ? digits : HexToBytes(digits);
}

std::string canonical_amz_headers_v2(const HTTPConnectionRequest& request) {
  return header_lines(request, "x-amz");
}

// The bucket is always in the path, and no request names more than one sub-resource.
std::string canonical_resource_v2(const HTTPConnectionRequest& request) {
  const url parts(request.url);
  const auto& query = request.query;
  const auto parameter = [&](const std::string& name) {
    return name + "=" + value_of(query, name);
  };
  if (parts.query.starts_with("uploads") || query.contains("uploads")) {
    return parts.path + "?uploads";
  }
  if (query.contains("partNumber")) {
    return parts.path + "?" + parameter("partNumber") + "&" + parameter("uploadId");
  }
  if (query.contains("uploadId")) return parts.path + "?" + parameter("uploadId");
  if (query.contains("versionId")) return parts.path + "?" + parameter("versionId");
  return query.contains("versions") ? parts.path + "?versions" : parts.path;
}

std::string calculate_authorization_header_v2(const HTTPConnectionRequest& request,
                                              const std::string& access_key,
                                              const std::string& secret_key) {
  // The empty line is that of the body's digest.
  const std::string to_sign = request.method + "\n\n" + request.content_type + "\n" +
                              value_of(request.headers, "Date") + "\n" +
                              canonical_amz_headers_v2(request) + canonical_resource_v2(request);
  return "AWS " + access_key + ":" + encode_base64(EncodeHMACSHA1(secret_key, to_sign, false));
}

}  // namespace

url::url(const std::string& text) {
  const UrlPieces pieces(text);
  protocol = to_lower(pieces.scheme);
  host = to_lower(pieces.authority);
  path = pieces.path;
  query = pieces.query;
}

void sign_complete_request_v4(HTTPConnectionRequest& request, const std::string& access_key,
                              const std::string& secret_key, const std::string& region) {
  // Read once, so that the dates agree across midnight.
  const int64_t time = now_seconds();
  request.headers.erase("Authorization");
  request.headers["x-amz-date"] = ISO8601_date(time);
  std::string authorization =
      calculate_authorization_header_v4(request, time, access_key, secret_key, region);
  request.headers["Authorization"] = std::move(authorization);
}

void sign_complete_request_v2(HTTPConnectionRequest& request, const std::string& access_key,
                              const std::string& secret_key) {
  request.headers["Date"] = format_utc(now_seconds(), "%a, %d %b %Y %H:%M:%S GMT");
  request.headers["Authorization"] =
      calculate_authorization_header_v2(request, access_key, secret_key);
}

std::string string_to_hex(const std::string& bytes) {
  std::string digits = to_hex(bytes);
  std::ranges::transform(digits, digits.begin(), [](char digit) { return std::toupper(digit); });
  return digits;
}

std::string hashed_string_payload(const std::string& payload) {
  return hashes::digest_of<hashes::SHA256>(payload);
}

std::string hashed_empty_payload() { return hashed_string_payload(""); }

}  // namespace AWSSIG
