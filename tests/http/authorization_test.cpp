#include <set>

#include "core/log.h"
#include "core/text.h"
#include "support/files.h"
#include "support/scripted_web.h"

using namespace testing;

namespace {

constexpr char PROMPT[] = "MORROWLANE_AUTH_PASSWORD:me";
constexpr char FAILURE[] = "MORROWLANE_CONNECT_OAUTHFAILURE";

// Requests for "/data" succeed with the credential `accepted`; all others go to a token service.
struct Authorization : ScriptedWeb {
  Authorization() {
    connection.options["username"] = "me";
    connection.options["apiUrl"] = server.url();
  }

  void serve(const std::string& accepted, int token_status, const std::string& token_reply) {
    script([=](const Request& request, Response& response) {
      const std::string shown =
          request.get_header_value("Authorization") + request.get_header_value("X-Auth-Token");
      const bool is_data = request.path == "/data";
      response.status = !is_data ? token_status : shown == accepted ? 200 : 401;
      response.body = is_data ? "d" : token_reply;
    });
  }

  std::vector<Request> token_requests() const {
    std::vector<Request> requests = server.requests();
    std::erase_if(requests, [](const Request& request) { return request.path == "/data"; });
    return requests;
  }

  int status() { return get("/data").status; }
};

struct OAuth : Authorization {
  OAuth() {
    connection.authorization_type = AUTH_OAUTH2;
    connection.options["tokenUrl"] = server.url() + "/token";
    connection.options["clientId"] = "my id";
    connection.apply_settings({.client_id = "unused", .client_secret = "s&t"});
    host.answer("r+1/=");
  }
};

TEST_F(OAuth, TokenIsRefreshedOnceAndTwoMinutesEarly) {
  connection.oauth2_resource = "https://r";
  serve("Bearer a1", 200, R"({"access_token":"a1","expires_in":"3600","refresh_token":"r2"})");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { EXPECT_EQ(status(), 200); });
  threads.clear();
  ASSERT_THAT(token_requests(), SizeIs(1));
  EXPECT_EQ(token_requests()[0].body,
            "client_id=my%20id&client_secret=s%26t&refresh_token=r%2B1%2F%3D"
            "&resource=https%3A%2F%2Fr&grant_type=refresh_token");
  EXPECT_EQ(sent("Content-Type")[0], "application/x-www-form-urlencoded");
  EXPECT_THAT(host.lines(), ElementsAre(PROMPT, "MORROWLANE_UPDATE_ACCESS_TOKEN:a1",
                                        "MORROWLANE_UPDATE_REFRESH_TOKEN:r2"));
  EXPECT_EQ(clock.elapsed(), 3s);

  clock.advance(3479s);
  EXPECT_EQ(status(), 200);
  serve("Bearer a2", 200, R"({"access_token":"a2","expires_in":3600})");
  clock.advance(1s);
  EXPECT_EQ(status(), 200);
  ASSERT_THAT(token_requests(), SizeIs(2));
  EXPECT_THAT(token_requests()[1].body, HasSubstr("refresh_token=r2&"));
  EXPECT_FALSE(token_requests()[1].has_header("Authorization"));
  EXPECT_EQ(connection.usage_calls, 1);

  HTTPConnectionRequest anonymous = request_for("/data");
  anonymous.send_credentials = false;
  EXPECT_EQ(connection.perform(anonymous).status, 401);
}

// A reply may name any address; the token is for the account's own host.
TEST_F(OAuth, TheTokenGoesOnlyToTheOriginsOfTheAccount) {
  serve("Bearer a1", 200, R"({"access_token":"a1","expires_in":3600})");
  const std::string other = ReplaceString(server.url(), "127.0.0.1", "localhost");
  const std::pair<std::string, int> cases[] = {
      {server.url() + "/data", 200},
      {ReplaceString(server.url(), "http:", "HTTP:") + "/data", 200},
      {other + "/data", 401},
      // Sent as "%23", which ends no host: the request goes to the host after the "@".
      {server.url() + "#@" + other.substr(other.find("://") + 3) + "/data", 401},
  };
  for (const auto& [url, status] : cases) {
    EXPECT_EQ(connection.perform(HTTPConnectionRequest(url)).status, status) << url;
  }
  std::set<std::string> hosts;
  for (const Request& request : server.requests()) {
    if (contains(request.get_header_value("Authorization"), "Bearer")) {
      hosts.insert(request.get_header_value("Host"));
    }
  }
  EXPECT_THAT(hosts, ElementsAre(server.url().substr(server.url().find("://") + 3)));
  EXPECT_THAT(token_requests(), SizeIs(1)) << "a refusal elsewhere says nothing of the token";
}

TEST_F(OAuth, OutageOfTheTokenServiceSpoilsNoToken) {
  server.stop();
  EXPECT_EQ(status(), STATUS_TRANSFER_FAILED);
  server.start();
  for (const int code : {503, 429}) {
    serve("", code, R"({"error":"later"})");
    EXPECT_EQ(status(), STATUS_TRANSFER_FAILED) << code;
  }
  EXPECT_THAT(host.lines(), ElementsAre(PROMPT));
  EXPECT_EQ(connection.usage_calls, 0);

  serve("Bearer a", 200, R"({"access_token":"a","expires_in":3600})");
  EXPECT_EQ(status(), 200);
  clock.advance(1h);
  serve("", 500, "");
  EXPECT_EQ(status(), STATUS_TRANSFER_FAILED) << "an expired token is not worth sending";
}

// As when the user has changed the password: the service takes back a token before its time.
TEST_F(OAuth, ARefusedTokenIsRefreshedOnceAndTheRequestRepeated) {
  serve("Bearer a1", 200, R"({"access_token":"a1","expires_in":3600})");
  EXPECT_EQ(status(), 200);
  serve("Bearer a2", 200, R"({"access_token":"a2","expires_in":3600})");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { EXPECT_EQ(status(), 200); });
  threads.clear();
  EXPECT_THAT(token_requests(), SizeIs(2));

  // A new token that is refused as well is not asked for again and again.
  serve("Bearer a3", 200, R"({"access_token":"a2","expires_in":3600})");
  EXPECT_EQ(status(), 401);
  EXPECT_THAT(token_requests(), SizeIs(3));
  EXPECT_THAT(host.lines(), Contains("MORROWLANE_UPDATE_ACCESS_TOKEN:a2"));
}

TEST_F(OAuth, RefusedGrantMakesTheHostSupplyANewOne) {
  serve("", 400, R"({"error":"invalid_grant"})");
  EXPECT_EQ(status(), 401);
  host.answer("invalid");
  EXPECT_EQ(status(), 401);
  EXPECT_THAT(server.requests(), SizeIs(1));
  EXPECT_THAT(host.lines(), ElementsAre(PROMPT, FAILURE, PROMPT));

  host.answer("new");
  serve("Bearer a", 200, R"({"access_token":"a","expires_in":3600})");
  EXPECT_EQ(status(), 200);
  EXPECT_THAT(token_requests().back().body, HasSubstr("refresh_token=new&"));
}

TEST_F(OAuth, UnreadableReplyIsTriedThreeTimes) {
  serve("", 200, "<html>Sign in to this network</html>");
  EXPECT_ANY_THROW(connection.ensure_authorization());
  EXPECT_THAT(server.requests(), SizeIs(3));
  EXPECT_EQ(clock.elapsed(), 3 * 3s + 1s + 2s);
  EXPECT_EQ(status(), STATUS_TRANSFER_FAILED);
  EXPECT_THAT(host.lines(), ElementsAre(PROMPT));
}

TEST_F(Authorization, WithoutATokenServiceTheHostsAnswerIsTheToken) {
  connection.authorization_type = AUTH_OAUTH2;
  connection.apply_settings({});
  serve("Bearer a", 500, "");
  EXPECT_EQ(status(), 401);
  EXPECT_THAT(host.lines(), ElementsAre(PROMPT, "MORROWLANE_UPDATE_ACCESS_TOKEN:invalid", FAILURE));
  host.answer("a");
  EXPECT_EQ(status(), 200);
  clock.advance(1000h);
  EXPECT_EQ(status(), 200);
  EXPECT_THAT(server.requests(), SizeIs(2));
}

struct Keystone : Authorization {
  Keystone() {
    connection.authorization_type = AUTH_SWIFT2;
    connection.swift_auth_url = server.url() + "/tokens";
    connection.swift_username = "me";
    connection.swift_api_key = "key";
    connection.swift_tenant = "t";
    connection.swift_region = "north";
  }

  void issue(const std::string& token) {
    serve(token, 200, R"({"access":{"token":{"id":")" + token + R"("},"serviceCatalog":[
      {"type":"object-store","endpoints":[{"region":"north","publicURL":"first"},
        {"region":"north","publicURL":"last"},{"region":"south","publicURL":"far"}]},
      {"type":"compute","endpoints":[{"region":"north","publicURL":"other"}]}]}})");
  }
};

TEST_F(Keystone, SignsInAndFindsTheRegionsStore) {
  serve("", 401, "wrong password");
  EXPECT_TRUE(connection.authorize().unauthorized());
  EXPECT_EQ(last_request().body,
            R"({"auth":{"passwordCredentials":{"password":"key","username":"me"},)"
            R"("tenantName":"t"}})");
  server.stop();
  EXPECT_EQ(status(), STATUS_TRANSFER_FAILED);
  server.start();

  connection.swift_auth_url += concat("/", RACKSPACE_DOMAIN);
  issue("t1");
  EXPECT_EQ(status(), 200);
  EXPECT_EQ(token_requests().back().body,
            R"({"auth":{"RAX-KSKEY:apiKeyCredentials":{"apiKey":"key","username":"me"}}})");
  EXPECT_EQ(connection.swift_storage_url(), "last");
}

TEST_F(Keystone, TokenRequestThatCantBeSentIsNoOutage) {
  connection.swift_api_key = "key\xff";
  issue("t1");
  EXPECT_EQ(status(), STATUS_UNSENDABLE);
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_THAT(host.lines(), IsEmpty());
}

TEST_F(Keystone, UnknownRegionLeavesTheAccountUnconnected) {
  connection.swift_region = "blank";
  issue("t1");
  EXPECT_EQ(status(), 401);
  EXPECT_EQ(status(), 401);
  EXPECT_THAT(server.requests(), SizeIs(1));
  EXPECT_FALSE(connection.is_connected());
}

TEST_F(Keystone, ExpiredTokenIsRenewedForRequestsUploadsAndReads) {
  issue("t1");
  EXPECT_EQ(status(), 200);

  issue("t2");
  HTTPConnectionRequest upload = request_for("/data", "PUT");
  upload.attach_whole_file({"/data", cache_file_with("bytes")});
  EXPECT_TRUE(connection.perform(upload).ok);
  EXPECT_EQ(last_request().body, "bytes");

  issue("t3");
  char byte;
  int32_t got = 0;
  EXPECT_TRUE(connection.download("/data", "", &byte, 0, 1, 1, &got).success());
  EXPECT_THAT(token_requests(), SizeIs(3));

  serve("never", 200, R"({"access":{"token":{"id":"t"}}})");
  EXPECT_EQ(status(), 401);
  EXPECT_THAT(token_requests(), SizeIs(4));
}

TEST_F(OAuth, HubicTradesTheAccessTokenForASwiftToken) {
  connection.authorization_type = AUTH_HUBIC;
  connection.options["apiUrl"] = server.url();
  connection.apply_settings(HUBIC_SETTINGS);
  serve("", 200, R"({"access_token":"a","expires_in":3600})");
  EXPECT_EQ(status(), 401);
  EXPECT_FALSE(connection.is_connected());
  EXPECT_THAT(token_requests()[0].body, HasSubstr("&scope=zfvmm.x%2C"));

  for (const std::string token : {"s1", "s2"}) {
    serve(token, 200, R"({"endpoint":"store","token":")" + token + "\"}");
    EXPECT_EQ(status(), 200);
    EXPECT_EQ(token_requests().back().path, "/1.0/account/credentials");
    EXPECT_EQ(token_requests().back().get_header_value("Authorization"), "Bearer a");
  }
  EXPECT_EQ(connection.swift_storage_url(), "store");
}

TEST_F(OAuth, HubicAsksTheHostNoMoreAfterItsTokenWasRefused) {
  connection.authorization_type = AUTH_HUBIC;
  connection.options["apiUrl"] = server.url();
  connection.apply_settings(HUBIC_SETTINGS);
  serve("", 400, R"({"error":"invalid_grant"})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status(), 401);
  EXPECT_THAT(host.lines(), ElementsAre(PROMPT, FAILURE));
  EXPECT_THAT(token_requests(), SizeIs(1));
}

TEST_F(Authorization, B2KeepsItsAccountReplyAndLeavesAnUploadsTokenAlone) {
  connection.authorization_type = AUTH_B2;
  connection.options["apiUrl"] = server.url();
  connection.options["port"] = "key-id";
  connection.http_password = "key";
  connection.apply_settings(B2_SETTINGS);
  for (const std::string token : {"b1", "b2"}) {
    serve(token, 200,
          R"({"accountId":"acc","apiUrl":"api","downloadUrl":"dl","authorizationToken":")" + token +
              "\"}");
    EXPECT_EQ(status(), 200);
  }
  EXPECT_EQ(token_requests()[0].path, "/b2api/v2/b2_authorize_account");
  EXPECT_EQ(sent("Authorization")[0], "Basic a2V5LWlkOmtleQ==");
  EXPECT_EQ(json_text(connection.b2_account_info(), "apiUrl"), "api");

  HTTPConnectionRequest upload = request_for("/data");
  upload.headers["Authorization"] = "upload token";
  EXPECT_EQ(connection.perform(upload).status, 401);
  EXPECT_EQ(sent("Authorization").back(), "upload token");
  EXPECT_EQ(status(), 200);
  EXPECT_THAT(token_requests(), SizeIs(2));
}

TEST_F(Authorization, SwiftVersionOneSendsNothing) {
  connection.authorization_type = AUTH_SWIFT1;
  EXPECT_EQ(status(), 401);
  EXPECT_THAT(server.requests(), IsEmpty());
}

}  // namespace
