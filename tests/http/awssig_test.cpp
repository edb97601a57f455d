#include "http/awssig.h"

#include <gmock/gmock.h>

#include "http/http_request.h"
#include "support/test_clock.h"

namespace {

using Fields = HTTPConnectionRequest::Fields;

// The keys and the time of the examples in Amazon's description of version 4.
constexpr char ACCESS_KEY[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char SECRET_KEY[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::chrono::seconds SIGNING_TIME{1'369'353'600};

class Signature : public testing::Test {
 protected:
  Signature() { clock.advance(SIGNING_TIME - clock.wall_time()); }

  static std::string sign_v4(const std::string& method, const std::string& path,
                             const Fields& query, Fields headers, const std::string& region) {
    HTTPConnectionRequest request("https://examplebucket.s3.amazonaws.com" + path, query);
    request.method = method;
    headers.insert({{"host", "examplebucket.s3.amazonaws.com"},
                    {"x-amz-content-sha256", AWSSIG::hashed_empty_payload()},
                    {"Expect", ""}});
    request.headers = headers;
    AWSSIG::sign_complete_request_v4(request, ACCESS_KEY, SECRET_KEY, region);
    return request.headers["Authorization"];
  }

  TestClock clock;
};

TEST_F(Signature, Version4MatchesAmazonsExamples) {
  EXPECT_EQ(sign_v4("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, "us-east-1"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_THAT(
      sign_v4("GET", "", {{"lifecycle", ""}}, {}, "us-east-1"),
      testing::EndsWith("fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"));
  EXPECT_THAT(
      sign_v4("GET", "/", {{"max-keys", "2"}, {"prefix", "J"}}, {}, "us-east-1"),
      testing::EndsWith("34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"));
}

// The signatures from here on were made by botocore.

TEST_F(Signature, Version4EncodesTheQueryButNotThePath) {
  EXPECT_THAT(
      sign_v4("PUT", "/a%20b//c%2B", {{"partNumber", "3"}, {"uploadId", "a b/é"}},
              {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"Content-Type", " text/plain "}},
              "eu-west-1"),
      testing::EndsWith("88cb4994f1ee05dbd85bd7871281ecaff6aa8968204c53afadacb62a925e1410"));
}

TEST_F(Signature, Version2CoversSubResourcesAndAmazonHeadersOnly) {
  const struct {
    std::string signature, method, path;
    Fields query{}, headers{};
    std::string content_type{};
  } cases[] = {
      {"J0aGJyVsuS9spJZE2tlRF14E6Rw=", "GET", "/b", {{"delimiter", "/"}, {"prefix", "a/"}}},
      {"gSaCIjwB0TVrc+T60pj7tmVyG/U=", "POST", "/b/k?uploads"},
      {"gSaCIjwB0TVrc+T60pj7tmVyG/U=", "POST", "/b/k", {{"uploads", ""}}},
      {"vOnngjUdvOVxg7PHlcG6oU3TTXM=", "PUT", "/b/k", {{"partNumber", "3"}, {"uploadId", "a/b"}}},
      {"LSgadkTZdIq8XDJWELLQlk6UGQ8=", "POST", "/b/k", {{"uploadId", "abc"}}},
      {"vp7K+WPH7PZVy0cX9qQPrpVtWBQ=", "GET", "/b/k", {{"versionId", "1+2"}}},
      {"PyZ3atAHwPRCAb0/zbH4avhhr+U=", "GET", "/b", {{"prefix", "k"}, {"versions", ""}}},
      {"cwlsRIKSVU9MYbmHCGpQ1Flv3nA=",
       "PUT",
       "/b/a%20b",
       {},
       {{"X-Amz-Meta-Color", " red "}, {"x-amz-copy-source", "/b/c"}, {"Range", "bytes=1-"}},
       "text/plain"},
  };
  for (const auto& test : cases) {
    HTTPConnectionRequest request("https://store.example" + test.path, test.query);
    request.method = test.method;
    request.headers = test.headers;
    request.content_type = test.content_type;
    AWSSIG::sign_complete_request_v2(request, ACCESS_KEY, SECRET_KEY);
    EXPECT_EQ(request.headers["Authorization"], "AWS AKIAIOSFODNN7EXAMPLE:" + test.signature);
  }
}

TEST(UrlSplitter, LowersSchemeAndHostAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://MyBucket/Key/%2F?uploads", "https|mybucket|/Key/%2F|uploads"},
      {"http://host:8080", "http|host:8080||"},
      {"http://host/a?b?c", "http|host|/a|b?c"},
      {"http://host?x=1", "http|host?x=1||"},
      {"http:///path", "http||/path|"},
      {"MyServer", "myserver|||"},
  };
  for (const auto& [text, pieces] : cases) {
    const AWSSIG::url url(text);
    EXPECT_EQ(url.protocol + "|" + url.host + "|" + url.path + "|" + url.query, pieces);
  }
}

}  // namespace
