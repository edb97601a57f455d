#include <gmock/gmock.h>

#include <future>

#include "core/background_thread.h"
#include "core/connection.h"
#include "core/hashes.h"
#include "core/log.h"
#include "core/lrucache.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time_format.h"
#include "support/eventually.h"
#include "support/test_clock.h"

using testing::ElementsAre;

TEST(Text, EncodesAndDecodes) {
  EXPECT_EQ(quote_uri("a b/c&d~é%2F"), "a%20b/c%26d~%C3%A9%252F");
  EXPECT_EQ(unquote_uri("a%20b+%zz%4"), "a b+%zz%4");
  EXPECT_EQ(unquote_uri("%41%00b"), "A");
  EXPECT_EQ(encode_base64("f") + encode_base64("fo") + encode_base64("foo\xff"),
            "Zg==Zm8=Zm9v/w==");
  EXPECT_EQ(ReplaceString("a///b", "//", "/"), "a//b");
  EXPECT_THAT(Connection::split("/a//b/", '/'), ElementsAre("", "a", "", "b"));
}

TEST(Text, NormalisesAndLeavesBrokenTextAlone) {
  EXPECT_EQ(normalized_string("e\u0301"), "\u00e9");
  EXPECT_EQ(normalized_stringd("\u00e9"), "e\u0301");
  EXPECT_EQ(normalized_string("caf\xe9"), "caf\xe9");
}

TEST(Paths, OnlyWholeComponentsMatch) {
  EXPECT_EQ(moved_path("/a/b", "/a", "/x"), "/x/b");
  EXPECT_EQ(moved_path("/ab", "/a", "/x"), "/ab");
  EXPECT_EQ(dirname_from_path("/a"), "/");
  EXPECT_EQ(container_from_path("/bucket/key"), "bucket");
  EXPECT_EQ(container_from_path("/"), "");
}

TEST(Time, ReadsZonesWithTheirMinutes) {
  for (const char* text :
       {"2019-05-15T12:30:00Z", "2019-05-15T12:30:00.999Z", "2019-05-15T12:30:00",
        "2019-05-15T18:00:00+05:30", "2019-05-15T12:00:00.5-00:30", "2019-05-15T09:00:00-0330"}) {
    EXPECT_EQ(parseIso8601Time(text), 1557923400) << text;
  }
  EXPECT_EQ(parseIso8601Time("yesterday"), 0);
  EXPECT_EQ(parseIso8601Time("2039-01-01T00:00:00Z"), 2'177'452'800);
  EXPECT_EQ(iso8601_time_t(1557923400), "2019-05-15T12:30:00.00Z");
}

TEST(Hashes, MatchThePublishedVectors) {
  hashes::SHA1 hash;
  hash.add("a", 1);
  hash.getHash();
  hash.add("bc", 2);
  EXPECT_EQ(hash.getHash(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hashes::hmac<hashes::SHA256>("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(ConnectionResult, AFailedReplyIsNeverASuccess) {
  const std::pair<int, ConnectionResultErrorCode> cases[] = {
      {0, GENERIC_ERROR},  {257, GENERIC_ERROR}, {401, GENERIC_ERROR}, {403, FORBIDDEN},
      {404, NOT_FOUND},    {412, CONFLICT},      {429, RATE_LIMITED},  {500, SERVER_ERROR},
      {501, SERVER_ERROR}, {502, RATE_LIMITED},  {503, RATE_LIMITED},  {504, RATE_LIMITED},
      {507, SERVER_ERROR}, {600, NETWORK_ERROR}};
  for (const auto& [status, code] : cases) {
    EXPECT_EQ(ConnectionResultError(status).error_code(), code) << status;
    if (code == RATE_LIMITED) {
      EXPECT_TRUE(is_outage(ConnectionResultError(status))) << status;
    }
  }
}

TEST(ConnectionResult, APauseAskedForIsHonouredUpToTenMinutes) {
  ConnectionResult busy = RATE_LIMITED;
  for (const auto& [asked, kept] : {std::pair(30s, 30s), {-5s, 0s}, {3600s, 600s}}) {
    busy.set_retry_after(asked);
    EXPECT_EQ(busy.retry_after(), kept) << asked.count();
  }
}

TEST(LRUCache, ForgetsTheEntryUsedLongestAgo) {
  LRUCache<int, int> cache(2);
  cache.put(1, 10);
  cache.put(2, 20);
  cache.get(1);
  cache.put(3, 30);
  EXPECT_EQ(cache.get(1), 10);
  EXPECT_THROW(cache.get(2), std::range_error);
}

TEST(Log, SecretOptionsAreMasked) {
  EXPECT_EQ(masked_option("password=a=b"), "password=********");
  EXPECT_EQ(masked_option("clientSecret=x"), "clientSecret=********");
  EXPECT_EQ(masked_option("host=https://me:p@ss@example.com"),
            "host=https://me:********@example.com");
  EXPECT_EQ(masked_option("tokenUrl=https://example.com:8/t"), "tokenUrl=https://example.com:8/t");
  EXPECT_EQ(masked_option("host=ftp://me:a/b@example.com"), "host=ftp://me:********@example.com");
}

TEST(Log, NoTextStartsALineOfItsOwn) {
  configure_logging();
  testing::internal::CaptureStdout();
  log_http("a\"\nMORROWLANE_ACTIVE\xff");
  print_line("b\r\nMORROWLANE_ACTIVE");
  EXPECT_THAT(
      Connection::split(testing::internal::GetCapturedStdout(), '\n'),
      ElementsAre(testing::EndsWith(R"("logger":"http","message":"a\"\nMORROWLANE_ACTIVE\ufffd"})"),
                  "b  MORROWLANE_ACTIVE"));
}

TEST(BackgroundThread, OutlivesAnException) {
  TestClock clock;
  std::atomic<int> steps = 0;
  BackgroundThread thread("Stepping", 0ms, [&]() -> Milliseconds {
    if (++steps == 1) throw std::runtime_error("on purpose");
    return BackgroundThread::UNTIL_WOKEN;
  });
  EXPECT_TRUE(eventually([&] {
    clock.advance(1s);
    return steps == 2;
  }));
}
