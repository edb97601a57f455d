#include "backends/servers/webdav_listing.h"
#include "core/log.h"
#include "core/text.h"
#include "store/change_sender.h"
#include "support/connection_contract.h"
#include "support/servers/webdav_account.h"

using testing::ElementsAre;
using testing::EndsWith;
using testing::IsEmpty;

INSTANTIATE_TEST_SUITE_P(WebDAV, ConnectionContract, contract_row<WebDAVAccount>());

namespace {

std::string response(const std::string& href, const std::string& properties = "") {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + properties +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

std::string folder_response(const std::string& href) {
  return response(href, "<d:resourcetype><d:collection/></d:resourcetype>");
}

std::string multistatus(const std::string& responses) {
  return R"(<?xml version="1.0"?><d:multistatus xmlns:s="urn:x" xmlns:d="DAV:">)" + responses +
         "</d:multistatus>";
}

// The names in a listing of "/dav/my dir", or "failed".
std::string names_in(const std::string& reply) {
  std::vector<RepoObject> entries;
  if (!read_webdav_listing(reply, "https://host/dav/my%20dir/", entries)) {
    return entries.empty() ? "failed" : "failed with entries";
  }
  std::string names;
  for (const RepoObject& entry : entries) names += entry.name + (entry.isdir ? "/ " : " ");
  return trim_copy(names);
}

TEST(WebDAVListing, KnowsTheFolderByItsHrefWhereverItStands) {
  for (const std::string own : {"/dav/my%20dir/", "/dav/my dir", "http://host:80/d%61v/my%20dir/",
                                "/DAV/My%20Dir/", "/behind/a/proxy/my%20dir/"}) {
    const std::string folder = own.ends_with('/') ? own : own + "/";
    EXPECT_EQ(names_in(multistatus(response(folder + "a%2Bb&amp;c") + folder_response(own) +
                                   folder_response(folder + "my%20dir/"))),
              "a+b&c my dir/")
        << own;
    EXPECT_EQ(names_in(multistatus(folder_response(own))), "") << own;
  }
  EXPECT_EQ(names_in(multistatus(folder_response("/dav/my%20dir/only/"))), "only/");
}

TEST(WebDAVListing, TakesOnlyAWholeListingAndOnlyUsableNames) {
  const std::string own = folder_response("/dav/my%20dir/");
  const std::string file = response("/dav/my%20dir/f");
  const std::string whole = multistatus(own + file);
  for (size_t length = 0; length < whole.size(); ++length) {
    ASSERT_EQ(names_in(whole.substr(0, length)), "failed") << length;
  }
  const std::pair<std::string, std::string> cases[] = {
      {"<html><body>Please sign in</body></html>", "failed"},
      {multistatus(own + file + "<d:response><a></b></d:response>"), "failed"},
      {multistatus(file + "<d:response><d:href>/dav/my%20dir/</d:href><d:status>HTTP/1.1 507 "
                          "Insufficient Storage</d:status></d:response>"),
       "failed"},
      {multistatus(own + response("") + response("/dav/my%20dir/%2E%2E") +
                   response("/dav/my%20dir/a%2Fb") + file),
       "f"},
      {multistatus(folder_response("\n  /dav/my%20dir/\n") + response("/dav/my%20dir/e ") + file),
       "e  f"},
      {multistatus(
           own + "<!-- </d:multistatus> -->" +
           response("/dav/my%20dir/f", "<s:note a='/>'><![CDATA[</d:response>]]></s:note>")),
       "f"},
  };
  for (const auto& [reply, names] : cases) EXPECT_EQ(names_in(reply), names) << reply;
}

TEST(WebDAVListing, TakesOnlyTheFoldersOwnChildren) {
  const std::string own = folder_response("/dav/my%20dir/");
  const std::string deeper =
      response("/dav/my%20dir/other/f", "<d:getcontentlength>9</d:getcontentlength>");
  const std::string file =
      response("/dav/my%20dir/f", "<d:getcontentlength>5</d:getcontentlength>");
  EXPECT_EQ(names_in(multistatus(own + response("/etc/passwd") + deeper +
                                 response("/dav/my%20dir/../escaped") +
                                 response("/dav/my%20dir/%2e%2e/dav/other") +
                                 response("https://elsewhere/dav/my%20dir/there") +
                                 response("http://user@HOST:8080/dav/my%20dir/here") + file)),
            "here f");
  EXPECT_EQ(
      names_in(multistatus(folder_response("/behind/a/proxy/my%20dir/") +
                           response("/behind/a/proxy/my%20dir/f") + response("/behind/a/proxy/f"))),
      "f");
  EXPECT_EQ(names_in(multistatus(folder_response("https://elsewhere/dav/my%20dir/") +
                                 response("https://elsewhere/dav/my%20dir/f"))),
            "failed");

  std::vector<RepoObject> entries;
  ASSERT_TRUE(
      read_webdav_listing(multistatus(own + deeper + file), "https://host/dav/my%20dir/", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 5);
}

TEST(WebDAVListing, TakesPropertiesFromThePropstatThatSucceeded) {
  std::vector<RepoObject> entries;
  ASSERT_TRUE(read_webdav_listing(R"(<multistatus xmlns="DAV:"><response><href>/f</href>
      <propstat><prop><getcontentlength/><resourcetype><x/></resourcetype></prop>
        <status>HTTP/1.1 404 Not Found</status></propstat>
      <propstat><prop><getcontentlength>5000000000</getcontentlength>
        <getlastmodified>Sat, 01 Jan 2039 00:00:00 GMT</getlastmodified></prop>
        <status>HTTP/1.1 200 OK</status></propstat></response></multistatus>)",
                                  "http://host/", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].isdir, KIND_FILE);
  EXPECT_EQ(entries[0].size, 5'000'000'000);
  EXPECT_EQ(entries[0].mtime, 2'177'452'800);
}

// Each listing would otherwise date the entry anew, and so seem to bring another version of it.
TEST(WebDAVListing, AnEntryWithoutATimeHasTheUnknownTime) {
  std::vector<RepoObject> entries;
  ASSERT_TRUE(
      read_webdav_listing(multistatus(response("/f", "<d:getcontentlength>3</d:getcontentlength>") +
                                      response("/g", "<d:getlastmodified> </d:getlastmodified>")),
                          "http://host/", entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mtime, 0);
  EXPECT_EQ(entries[1].mtime, 0);
}

TEST(WebDAVListing, ReadsManyMegabytesOnOneLine) {
  std::string responses = folder_response("/");
  for (int i = 0; i < 50'000; ++i) responses += response(concat("/file", i));
  std::vector<RepoObject> entries;
  EXPECT_TRUE(read_webdav_listing(multistatus(responses), "http://host/", entries));
  EXPECT_EQ(entries.size(), 50'000u);
}

TEST(WebDAVListing, ReadsTheQuotaFiguresThatAreThere) {
  const std::string available = "<d:quota-available-bytes> 30 </d:quota-available-bytes>";
  const std::string used = "<d:quota-used-bytes>12.0</d:quota-used-bytes>";
  const std::pair<std::string, Usage> cases[] = {
      {used + available, {30, 42}}, {used, {100, 112}}, {available, {30, 100}}, {"", {100, 100}}};
  for (const auto& [properties, usage] : cases) {
    EXPECT_EQ(read_webdav_quota(multistatus(response("/", properties)), {100, 100}), usage);
  }
}

TEST(WebDAV, ADownloadNamesTheVersionThatItRead) {
  WebDAVAccount account;
  BackendDriver backend(account);
  expect_versions_told_apart(account, backend);
}

TEST(WebDAV, SignsInWithDigestAndOverTls) {
  for (const auto security : {WebDAVAccount::DIGEST, WebDAVAccount::BASIC_OVER_TLS}) {
    WebDAVAccount account(security);
    BackendDriver backend(account);
    const Tree tree = {{"/a b/", ""}, {"/a b/f", random_bytes(300'000)}};
    backend.create(tree);
    EXPECT_TRUE(backend.tree() == tree) << security;
    EXPECT_TRUE(account.tree() == tree) << security;
    EXPECT_THAT(backend.host().lines("MORROWLANE_CONNECT_FAILURE:"), IsEmpty());
  }
}

TEST(WebDAV, AWrongPasswordIsReportedOnceAndIsNoRefusal) {
  WebDAVAccount account;
  BackendDriver backend(account.options(), {"wrong"});
  std::vector<RepoObject> entries;
  for (const ConnectionResult& result :
       {backend.list("", entries), backend.mkdir("/d"), backend.upload("/f", "x"),
        backend.rename("/f", "/g"), backend.unlink("/f")}) {
    EXPECT_TRUE(result.unauthorized());
  }
  EXPECT_THAT(backend.host().lines("MORROWLANE_CONNECT_FAILURE:"),
              ElementsAre("MORROWLANE_CONNECT_FAILURE:Invalid credentials"));
}

TEST(WebDAV, StartsWhileTheServerIsDown) {
  WebDAVAccount account;
  account.go_down();
  BackendDriver backend(account);
  EXPECT_EQ(backend.upload("/f", "x").error_code(), NETWORK_ERROR);
  account.come_back();
  EXPECT_EQ(backend.upload("/f", std::string(3'000'000, 'x')).error_code(), SUCCESS);
  EXPECT_THAT(backend.host().lines("MORROWLANE_CONNECT_FAILURE:"), IsEmpty());
}

// As after each upload: a folder of thousands of files would otherwise be listed for each.
TEST(WebDAV, LooksUpOneFileWithoutListingItsFolder) {
  WebDAVAccount account;
  BackendDriver backend(account);
  backend.create({{"/d/", ""}, {"/d/f", "content"}, {"/d/g", "more"}});
  const size_t before = account.requests().size();
  const ConnectionResult found =
      look_up(backend.connection(), backend.volume_path("/d/f"), backend.entry("/d").id);
  ASSERT_EQ(found.error_code(), SUCCESS);
  EXPECT_EQ(found.ro().name, "f");
  EXPECT_EQ(found.ro().size, 7);
  const std::vector<std::string> requests = account.requests();
  EXPECT_THAT(std::vector(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()),
              ElementsAre(EndsWith("/d/f 207")));
}

// Like a server behind a proxy it takes only a path as a destination, and only the expected one.
// Any other change fails in part.
constexpr char PROXIED_SERVER[] = R"(
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        destination = self.headers.get("Destination", "")
        statuses = {"/my%20dav/b%231": 201, "/my%20dav/taken": 412}
        self.send_response(502 if "://" in destination else statuses.get(destination, 207))
        self.end_headers()
    do_MOVE = do_DELETE = answer
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
)";

TEST(WebDAV, ARefusedMoveIsRepeatedWithAPathAndAPartialChangeFails) {
  const int port = free_port();
  ChildProcess server({"/usr/bin/python3", "-c", PROXIED_SERVER, std::to_string(port)});
  server.wait_for_port(port);
  BackendDriver backend({{"type", "webdav"},
                         {"host", concat("http://127.0.0.1:", port)},
                         {"remotePath", "/my%20dav/"}},
                        {"password"});
  EXPECT_EQ(backend.rename("/a", "/b#1").error_code(), SUCCESS);
  EXPECT_EQ(backend.rename("/a", "/taken").error_code(), CONFLICT);
  EXPECT_EQ(backend.rename("/a", "/partly").error_code(), GENERIC_ERROR);
  EXPECT_EQ(backend.unlink("/a").error_code(), GENERIC_ERROR);
}

}  // namespace
