#include <set>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time_format.h"
#include "http/curl_transfer.h"
#include "http/multipart.h"
#include "store/cache_fd.h"
#include "support/certificate.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/multipart_body.h"
#include "support/scripted_web.h"
#include "support/servers/ftp_account.h"

using namespace testing;
using namespace std::string_literals;

namespace {

const std::string BOUNDARY = MULTIPART_BOUNDARY;

using Engine = ScriptedWeb;

TEST_F(Engine, BuildsTheAddressAndReadsTheReply) {
  script([](const Request&, Response& response) {
    response.set_header("etag", "a:b");
    response.set_header("etag", "second");
    response.body = "reply";
  });
  const HTTPConnectionResponse response = connection.perform(
      HTTPConnectionRequest(server.url() + "/a#b/../c", {{"b", "x y/z&é"}, {"a", ""}}));
  EXPECT_EQ(last_request().target, "/a%23b/../c?a&b=x%20y/z%26%C3%A9");
  EXPECT_FALSE(last_request().has_header("User-Agent"));
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.body, "reply");
  EXPECT_EQ(response.header("ETag"), "a:b");
}

TEST_F(Engine, SendsEachKindOfTextBody) {
  HTTPConnectionRequest request = request_for("/", "DELETE");
  request.headers["Expect"] = "100-continue";
  connection.perform(request);
  EXPECT_EQ(last_request().method, "DELETE");
  EXPECT_EQ(last_request().get_header_value("Content-Length"), "0");
  EXPECT_FALSE(last_request().has_header("Content-Type"));
  EXPECT_FALSE(last_request().has_header("Expect"));

  request = request_for("/");
  request.body = "a\0b"s;
  request.content_type = "text/plain";
  connection.perform(request);
  EXPECT_EQ(last_request().method, "POST");
  EXPECT_EQ(last_request().body, request.body);

  request.json_body = {{"b", 1}, {"a", "é"}};
  request.interactive = true;
  connection.options["type"] = "sharepoint";
  connection.perform(request);
  EXPECT_EQ(last_request().body, R"({"a":"é","b":1})");
  EXPECT_THAT(sent("Content-Type"), ElementsAre("", "text/plain", "application/json"));
  EXPECT_EQ(sent("Accept").back(), "application/json");
  EXPECT_EQ(sent("User-Agent").back(), "ISV|Morrowlane|Morrowlane/6.2.0|Interactive");
}

TEST_F(Engine, OnlyAStatusUpTo250IsSuccessAndRedirectsAreNotFollowed) {
  for (const auto& [status, code] :
       {std::pair(250, SUCCESS), {251, GENERIC_ERROR}, {302, GENERIC_ERROR}, {429, RATE_LIMITED}}) {
    script([status](const Request&, Response& response) {
      response.status = status;
      response.set_header("location", "/elsewhere");
    });
    const HTTPConnectionResponse response = get();
    EXPECT_EQ(result_of(response).error_code(), code) << status;
    EXPECT_EQ(response.redirect_location(), status == 302 ? "/elsewhere" : "");
  }
  EXPECT_THAT(server.requests(), SizeIs(4));
}

TEST_F(Engine, ABusyServiceIsAskedAgainWhenItSays) {
  const std::string in_a_minute = format_utc(now_seconds() + 60, "%a, %d %b %Y %H:%M:%S GMT");
  const std::tuple<int, std::string, ConnectionResultErrorCode, std::chrono::seconds> cases[] = {
      {503, "120", RATE_LIMITED, 120s},
      {429, in_a_minute, RATE_LIMITED, 60s},
      {502, "", RATE_LIMITED, 0s},
      {504, "soon", RATE_LIMITED, 0s},
      {503, "86400", RATE_LIMITED, 10min},
      {500, "5", SERVER_ERROR, 0s},
      {503, "Thu, 01 Jan 1970 00:00:00 GMT", RATE_LIMITED, 0s}};
  for (const auto& [status, after, code, pause] : cases) {
    script([&](const Request&, Response& response) {
      response.status = status;
      if (!after.empty()) response.set_header("Retry-After", after);
    });
    const ConnectionResult result = result_of(get());
    EXPECT_EQ(result.error_code(), code) << status << " " << after;
    EXPECT_EQ(result.retry_after(), pause) << status << " " << after;
  }
}

TEST_F(Engine, OutageTakesTheVolumeOfflineUntilTheNextReply) {
  server.stop();
  EXPECT_EQ(result_of(get()).error_code(), NETWORK_ERROR);
  EXPECT_FALSE(mofs_online);
  server.start();
  answer_with(500);
  EXPECT_EQ(get().status, 500);
  EXPECT_TRUE(mofs_online);
}

TEST_F(Engine, CutAndStalledRepliesAreFailedTransfers) {
  script([](const Request&, Response& response) {
    response.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("half", 4);
      return false;
    });
  });
  EXPECT_EQ(get().status, STATUS_TRANSFER_FAILED);

  script([this](const Request&, Response&) { stall(); });
  connection.stall_limit = 1s;
  EXPECT_EQ(get().status, STATUS_TRANSFER_FAILED);
  EXPECT_TRUE(mofs_online);
}

TEST_F(Engine, AReplyThatDripsIsAFailedTransfer) {
  // 600 bytes a second for a minute: never silent, but a trickle.
  constexpr size_t DRIP = 60;
  script([](const Request&, Response& response) {
    response.set_content_provider(DRIP * 600, "text/plain",
                                  [](size_t, size_t, httplib::DataSink& sink) {
                                    std::this_thread::sleep_for(100ms);
                                    return sink.write(std::string(DRIP, 'x').data(), DRIP);
                                  });
  });
  connection.stall_limit = 1s;
  EXPECT_EQ(get().status, STATUS_TRANSFER_FAILED);
  EXPECT_TRUE(mofs_online);

  FTPAccount dripping(600);
  write_file(dripping.data_folder() + "/f", std::string(36'000, 'x'));
  connection.authorization_type = AUTH_FTP;
  connection.http_username = dripping.options()["username"];
  connection.http_password = FTPAccount::PASSWORD;
  const std::string file = "ftp://" + dripping.options()["host"] + "/f";
  EXPECT_EQ(connection.perform(HTTPConnectionRequest(file)).status, STATUS_TRANSFER_FAILED);
}

TEST_F(Engine, AReplyTooLargeForMemoryFailsItsRequest) {
  for (const size_t size : {LARGEST_REPLY_IN_MEMORY, LARGEST_REPLY_IN_MEMORY + 1}) {
    script([size](const Request&, Response& response) {
      response.set_content_provider(
          size, "text/plain", [size](size_t offset, size_t, httplib::DataSink& sink) {
            const std::string piece(std::min<size_t>(size - offset, 1 << 20), 'x');
            return sink.write(piece.data(), piece.size());
          });
    });
    const HTTPConnectionResponse response = get();
    EXPECT_EQ(response.ok, size == LARGEST_REPLY_IN_MEMORY) << size;
    EXPECT_EQ(result_of(response).error_code(), response.ok ? SUCCESS : GENERIC_ERROR) << size;
  }
  EXPECT_TRUE(mofs_online);
}

TEST_F(Engine, ASlowReplyIsWaitedForAtTheSecondTry) {
  script([](const Request&, Response&) { std::this_thread::sleep_for(3s); });
  connection.stall_limit = 1s;
  HTTPConnectionRequest copy = request_for("/", "PUT");
  copy.slow_reply = true;
  EXPECT_TRUE(connection.perform(copy).ok);
}

TEST_F(Engine, UnsafeRequestsAreNotSent) {
  std::vector<HTTPConnectionRequest> requests(4, request_for("/"));
  requests[0].headers["Destination"] = "a\r\nInjected: yes";
  requests[1].url += "a\0b"s;
  requests[2].json_body = {{"name", "caf\xe9"}};
  attach_related(requests[3], {"/f", cache_file_with("x")}, {{"name", "caf\xe9"}});
  for (const HTTPConnectionRequest& request : requests) {
    EXPECT_EQ(result_of(connection.perform(request)).error_code(), GENERIC_ERROR);
  }
  EXPECT_THAT(server.requests(), IsEmpty());

  const TempFolder folder;
  write_file(folder / "private", "private");
  EXPECT_EQ(connection.perform(HTTPConnectionRequest("file://" + folder / "private")).body, "");
  EXPECT_TRUE(get().ok);
}

TEST_F(Engine, CertificatesAndHostNamesAreVerified) {
  LoopbackServer secure([](const Request&, Response& response) { response.body = "x"; },
                        test_certificate().file, test_certificate().key);
  connection.base_url = secure.url();
  char byte;
  int32_t got = 0;
  EXPECT_EQ(connection.perform(HTTPConnectionRequest(secure.url())).status, STATUS_TRANSFER_FAILED);
  EXPECT_FALSE(connection.download("/f", "", &byte, 0, 1, 1, &got).success());

  connection.options["caFile"] = test_certificate().file;
  const std::string other_name = ReplaceString(secure.url(), "127.0.0.1", "localhost");
  EXPECT_FALSE(connection.perform(HTTPConnectionRequest(other_name)).ok);
  EXPECT_THAT(secure.requests(), IsEmpty());
  EXPECT_THAT(host.lines("MORROWLANE_CONNECT_FAILURE:"), ElementsAre(HasSubstr("self-signed")));

  EXPECT_TRUE(connection.perform(HTTPConnectionRequest(secure.url())).ok);
  EXPECT_TRUE(connection.download("/f", "", &byte, 0, 1, 1, &got).success());
}

TEST_F(Engine, LogsShowNoSecrets) {
  const auto run_with_logs = [this] {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    configure_logging();
    script([](const Request& request, Response& response) {
      response.status = request.path == "/moved" ? 302 : 403;
      response.body = "denied " + request.target + request.get_header_value("Authorization");
      if (response.status == 302) response.set_header("Location", response.body = "/SECRET");
    });
    connection.authorization_type = AUTH_OAUTH2;
    connection.options["apiUrl"] = server.url();
    connection.apply_settings({});
    host.answer("SECRET");
    get("/moved");
    connection.perform(HTTPConnectionRequest(ReplaceString(server.url(), "//", "//me:SECRET@")));
    connection.authorization_type = AUTH_HTTP_NEGOTIATE;
    HTTPConnectionRequest request = request_for("/upload?key=SECRET");
    request.headers["Cookie"] = "SECRET";
    request.secret_url = true;
    connection.perform(request);
    end_process(0);
  };
  EXPECT_EXIT(run_with_logs(), ExitedWithCode(0),
              AllOf(HasSubstr("(403) denied"), HasSubstr("> Cookie"), Not(HasSubstr("SECRET"))));
}

TEST(LoggableUrl, LeavesOutLoginsAndWhatASecretAddressHolds) {
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"https://me:pa?ss@Host:8/a?b=1", false, "https://Host:8/a?b=1"},
      {"https://me:p@ss@host/a#f", false, "https://host/a#f"},
      {"https://host/a?token=1", true, "https://host/..."},
      {"https://host?token=1", true, "https://host/..."},
      {"https://host", true, "https://host"},
      {"host/key", true, "..."},
  };
  for (const auto& [url, secret, shown] : cases) EXPECT_EQ(loggable_url(url, secret), shown) << url;
}

TEST_F(Engine, RemotePathIsPutInFrontOfVolumePaths) {
  for (const char* remote_path : {"Backup", "/Backup/"}) {
    connection.options["remotePath"] = remote_path;
    connection.set_mountpoint_from_options();
    EXPECT_EQ(connection.prepend_mountpoint("/"), "/Backup");
    EXPECT_EQ(connection.prepend_mountpoint("/a/b"), "/Backup/a/b");
  }
  connection.options["remotePath"] = "/";
  connection.set_mountpoint_from_options();
  EXPECT_EQ(connection.prepend_mountpoint("/"), "/");
}

struct Upload : ScriptedWeb {
  const std::string content = random_bytes(700'000);
  CancelFlag cancel = false;
  UploadSource source{"/f", cache_file_with(content), &cancel};
  HTTPConnectionRequest request = request_for("/f", "PUT");

  // Makes the source a file whose bytes are still being written.
  std::jthread stream_content() {
    source.file = cache_file_with(content.substr(0, 1000));
    source.file->begin_streaming(50'000);
    return std::jthread([this] {
      for (size_t at = 1000; at < content.size(); at += 1000) {
        source.file->wait_for_room();
        source.file->streambuffer_putn(content.data() + at, 1000);
      }
      source.file->set_donewriting(true);
    });
  }

  void demand_a_login() {
    script([](const Request& request, Response& response) {
      const bool known = request.has_header("Authorization");
      response.status = known ? 201 : 401;
      response.set_header("ETag", known ? "final" : "challenge");
      if (!known) response.set_header("www-authenticate", R"(Digest realm="r", nonce="n")");
    });
    connection.http_username = "me";
  }
};

TEST_F(Upload, KnownLengthIsSentAloneAndConnectionsAreReused) {
  for (const std::string& bytes : {content, ""s, "small"s}) {
    request.attach_whole_file({"/f", cache_file_with(bytes)});
    ASSERT_TRUE(connection.perform(request).ok);
    EXPECT_TRUE(last_request().body == bytes);
    EXPECT_EQ(last_request().get_header_value_count("Content-Length"), 1u);
  }
  EXPECT_THAT(sent("Content-Length"), ElementsAre("700000", "0", "5"));
  for (const char* name : {"Transfer-Encoding", "Content-Type", "Expect"}) {
    EXPECT_THAT(sent(name), Each("")) << name;
  }
  EXPECT_THAT(sent("REMOTE_PORT"), Each(std::to_string(last_request().remote_port)));
  // The clock stands still, so each upload has had one second.
  EXPECT_THAT(host.extension_messages(), AllOf(SizeIs(3), Each(HasSubstr(R"("path":"/f")"))));
}

TEST_F(Upload, GrowingFileIsSentWhole) {
  for (const bool with_length : {false, true}) {
    const std::jthread writer = stream_content();
    with_length ? request.attach_whole_file(source) : request.attach_file(source);
    EXPECT_TRUE(connection.perform(request).ok);
    EXPECT_TRUE(last_request().body == content);
  }
  EXPECT_THAT(sent("Transfer-Encoding"), ElementsAre("chunked", ""));
}

TEST_F(Upload, PartsOfAGrowingFileCanEachBeSentAgain) {
  const std::jthread writer = stream_content();
  for (size_t offset = 0; offset < content.size(); offset += request.content_length) {
    request.attach_part(source, offset, 300'000);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_TRUE(connection.perform(request).ok);
      EXPECT_TRUE(last_request().body == content.substr(offset, 300'000)) << offset;
    }
  }
  EXPECT_EQ(sent("Content-Length").back(), "100000");
}

TEST_F(Upload, ChallengeRestartsTheBodyAndSettlesTheScheme) {
  demand_a_login();
  request.attach_part(source, 10, 20);
  request.upload_handle->body_prefix = "<";
  request.upload_handle->body_suffix = ">";
  request.content_length = -1;
  const HTTPConnectionResponse response = connection.perform(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.header("ETag"), "final");
  EXPECT_EQ(last_request().body, "<" + content.substr(10, 20) + ">");
  EXPECT_EQ(connection.authorization_type, AUTH_HTTP_DIGEST);

  // From now on the challenge is fetched without the body, so even a stream gets through.
  const std::jthread writer = stream_content();
  request.attach_file(source);
  EXPECT_TRUE(connection.perform(request).ok);
  EXPECT_TRUE(last_request().body == content);
}

TEST_F(Upload, StreamedBytesThatAreGoneAreNotLeftOut) {
  demand_a_login();
  const std::jthread writer = stream_content();
  request.attach_file(source);
  EXPECT_FALSE(connection.perform(request).ok);
  EXPECT_EQ(connection.perform(request).status, STATUS_UNSENDABLE);
  EXPECT_THAT(sent("Authorization"), Each(""));
}

TEST_F(Upload, CancelledOrUnreadableBodyIsAbortedNotEnded) {
  request.attach_file(source);
  source.file->set_size(content.size() + 1);
  EXPECT_EQ(result_of(connection.perform(request)).error_code(), GENERIC_ERROR);

  source.file->set_size(content.size());
  source.file->begin_streaming();
  source.file->set_upload_position(0);
  const std::jthread canceller([this] {
    cancel = eventually([this] { return source.file->upload_position() == content.size(); });
  });
  EXPECT_EQ(result_of(connection.perform(request)).error_code(), CANCELLED);
  server.stop();
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(Upload, StoredFileIsReportedThoughTheCancellationCameBeforeTheReply) {
  script([this](const Request&, Response&) { cancel = true; });
  request.attach_whole_file(source);
  EXPECT_TRUE(result_of(connection.perform(request)).success());
}

TEST_F(Upload, MultipartBodiesHaveTheirServicesBytes) {
  source.file = cache_file_with("bytes");
  const auto body_sent = [this] {
    connection.perform(request);
    return body_with_boundary(last_request());
  };
  attach_related(request, source, {{"name", "n"}});
  EXPECT_EQ(body_sent(),
            "--B\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{\"name\":\"n\"}\r\n"
            "--B\r\nContent-Type: application/octet-stream\r\n\r\nbytes\r\n--B--");
  EXPECT_EQ(last_request().get_header_value("Content-Length"), concat(last_request().body.size()));

  attach_form(request, source, {.file_name = "a\"\r\n.txt", .metadata = 1});
  EXPECT_EQ(body_sent(),
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22%0D%0A.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\nbytes\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n1\r\n--B--");

  attach_form(request, source, {"content", "a", "metadata", 1, /*metadata_first=*/true});
  request.announce_length();
  EXPECT_EQ(body_sent(),
            "--B\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n1\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"content\"; filename=\"a\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nbytes\r\n--B--");
  EXPECT_THAT(sent("Content-Type")[0], StartsWith("multipart/related;boundary=\"" + BOUNDARY));
  EXPECT_THAT(sent("Content-Type")[1], StartsWith("multipart/form-data; boundary=\"" + BOUNDARY));
}

TEST_F(Upload, EveryBodyHasABoundaryOfItsOwn) {
  std::set<std::string> boundaries;
  for (const auto& file : {cache_file_with("x"), cache_file_with(BOUNDARY), cache_file_with("x")}) {
    attach_related(request, {"/f", file}, {});
    const std::string boundary = Connection::split(request.content_type, '"').at(1);
    EXPECT_THAT(boundary, AllOf(StartsWith(BOUNDARY), SizeIs(Le(70u))));
    EXPECT_EQ(request.upload_handle->body_suffix, "\r\n--" + boundary + "--");
    boundaries.insert(boundary);
  }
  EXPECT_THAT(boundaries, SizeIs(3));
}

// Ends the process, with status 1 unless the transport does so first.
void sign_in_over_ftp(const std::string& password, const std::string& encryption) {
  static std::optional<FTPAccount> account(std::in_place);
  set_exit_hook([] { account.reset(); });
  TestHost host;
  PlainWebConnection connection;
  connection.authorization_type = AUTH_FTP;
  connection.http_username = account->options()["username"];
  connection.http_password = password;
  connection.ftp_encryption = encryption;
  connection.perform(HTTPConnectionRequest("ftp://" + account->options()["host"] + "/"));
  end_process(1);
}

TEST(FtpSignIn, RefusedLoginOrEncryptionEndsTheProcess) {
  EXPECT_EXIT(sign_in_over_ftp("wrong", ""), ExitedWithCode(0),
              "MORROWLANE_CONNECT_FAILURE:Invalid credentials");
  EXPECT_EXIT(sign_in_over_ftp("wrong", "ENC_WANT"), ExitedWithCode(0),
              "MORROWLANE_CONNECT_FAILURE:This server doesn't support TLS/SSL connections");
}

TEST(JsonReading, NoReplyMakesTheReadersThrow) {
  const Json reply = parse_json(R"({"text":"12","number":12,"real":1e99,"list":[1],"flag":true})");
  EXPECT_EQ(json_integer(reply, "text"), 12);
  EXPECT_EQ(json_text(reply, "number"), "12");
  EXPECT_EQ(json_integer(reply, "real"), INT64_MAX);
  EXPECT_EQ(json_text(reply, "list"), std::nullopt);
  EXPECT_EQ(json_integer(json_member(reply, "list"), "text"), std::nullopt);
  EXPECT_TRUE(json_array(reply, "text").empty());
  EXPECT_TRUE(json_flag(reply, "flag"));

  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (const std::string& text : {""s, "<html>"s, "{\"a\":1"s, "1e999"s, "\"\xe9\""s, deep}) {
    EXPECT_TRUE(parse_json(text).is_null()) << text.substr(0, 10);
  }
  EXPECT_TRUE(parse_json("\"\\\"" + deep + "\"").is_string());
  EXPECT_EQ(dump_json("é\x7f", /*ascii_only=*/true), R"("\u00e9\u007f")");
}

}  // namespace
