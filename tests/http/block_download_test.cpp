#include "core/log.h"
#include "core/process.h"
#include "http/download_handle.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/scripted_web.h"

using namespace testing;

namespace {

constexpr int64_t BLOCK = DownloadBlock::SIZE;
constexpr int64_t NEVER = INT64_MAX;

struct BlockDownload : ScriptedWeb {
  static const std::string& content() {
    static const std::string bytes = random_bytes(12 * BLOCK + 500);
    return bytes;
  }

  BlockDownload() { serve(); }

  // Serves the content's range. At `stop_at` it hangs up, or `stalls` first.
  void serve(int64_t stop_at = NEVER, bool stalls = false) {
    script([=, this](const Request& request, Response& response) {
      const std::string range = request.get_header_value("Range");
      const int64_t size = content().size();
      int64_t first = 0;
      int64_t end = size;
      if (!range.empty()) {
        const size_t dash = range.find('-');
        first = std::stoll(range.substr(std::strlen("bytes="), dash));
        if (dash + 1 < range.size())
          end = std::min<int64_t>(size, std::stoll(range.substr(dash + 1)) + 1);
        response.set_header("Content-Range", concat("bytes ", first, "-", end - 1, "/", size));
      }
      response.status = range.empty() ? 200 : 206;
      response.set_content_provider(
          end - first, "text/plain", [=, this](size_t, size_t, httplib::DataSink& sink) {
            sink.write(content().data() + first, std::min(end, stop_at) - first);
            if (stalls) stall();
            return stop_at == NEVER;
          });
    });
  }

  // Success means the right bytes, too.
  ConnectionResultErrorCode read(int64_t offset, int64_t length = 100,
                                 int64_t file_size = content().size()) {
    std::string buffer(length, '\0');
    int32_t count = 0;
    const ConnectionResult result =
        connection.download("/f", "", buffer.data(), offset, length, file_size, &count);
    EXPECT_EQ(result.success(), count == length);
    EXPECT_TRUE(buffer.substr(0, count) == content().substr(offset, count)) << offset;
    got = count;
    return result.error_code();
  }

  // Time passes for as long as the result lives.
  std::jthread let_time_pass() {
    return std::jthread([this](std::stop_token stop) {
      for (; !stop.stop_requested(); std::this_thread::sleep_for(1ms)) clock.advance(100ms);
    });
  }

  std::atomic<int32_t> got = 0;
};

TEST_F(BlockDownload, OneRequestServesSequentialNearbyAndRecentReads) {
  EXPECT_EQ(read(5, 0), SUCCESS);
  EXPECT_THAT(server.requests(), IsEmpty());
  for (int64_t offset = 0; offset < 6 * BLOCK; offset += 300'000) {
    ASSERT_EQ(read(offset, 300'000), SUCCESS);
  }
  for (const int64_t block : {9, 8, 7, 5}) EXPECT_EQ(read(block * BLOCK), SUCCESS);
  EXPECT_THAT(sent("Range"), ElementsAre(""));

  EXPECT_EQ(clock.elapsed(), 0ms);
}

// Reading ahead of a reader who jumps about would fetch what nobody reads, and keep it waiting.
TEST_F(BlockDownload, FarReadTakesOnlyItsBlocksAndReadingOnInOrderReadsAhead) {
  constexpr int64_t SMALL = Connection::FAR_READ_BLOCK;
  const auto range = [](int64_t first, int64_t end) {
    return end == 0 ? concat("bytes=", first, "-") : concat("bytes=", first, "-", end - 1);
  };
  EXPECT_EQ(read(5 * BLOCK + 7), SUCCESS);
  EXPECT_EQ(read(5 * BLOCK + 300, 5000), SUCCESS);
  EXPECT_EQ(read(8 * BLOCK - 10, 20), SUCCESS);
  EXPECT_EQ(read(12 * BLOCK + 400), SUCCESS);
  EXPECT_THAT(sent("Range"), ElementsAre(range(5 * BLOCK, 5 * BLOCK + SMALL),
                                         range(8 * BLOCK - SMALL, 8 * BLOCK + SMALL),
                                         range(12 * BLOCK, 12 * BLOCK + SMALL)));

  // On in order from a bounded transfer, as from the start of the file.
  EXPECT_EQ(read(10 * BLOCK - 3, 10), SUCCESS);
  for (int64_t offset = 10 * BLOCK + 7; offset < 11 * BLOCK + 500; offset += 300'000) {
    ASSERT_EQ(read(offset, 300'000), SUCCESS);
  }
  EXPECT_THAT(
      sent("Range"),
      ElementsAre(range(5 * BLOCK, 5 * BLOCK + SMALL), range(8 * BLOCK - SMALL, 8 * BLOCK + SMALL),
                  range(12 * BLOCK, 12 * BLOCK + SMALL),
                  range(10 * BLOCK - SMALL, 10 * BLOCK + SMALL), range(10 * BLOCK + SMALL, 0)));
}

TEST_F(BlockDownload, IgnoredOrWidenedRangeStillGivesTheRightBytes) {
  answer_with(200, content());
  EXPECT_EQ(read(7 * BLOCK + 1), SUCCESS);

  script([](const Request&, Response& response) {
    response.status = 206;
    response.set_header("content-range", "bytes 3000000-12583411/12583412");
    response.body = content().substr(3'000'000);
  });
  EXPECT_EQ(read(3 * BLOCK), SUCCESS);
  EXPECT_EQ(read(2 * BLOCK), NETWORK_ERROR);
}

TEST_F(BlockDownload, BytesBeforeAnIgnoredRangeShowThatASlowTransferMoves) {
  serve_whole_slowly(content(), BLOCK);
  EXPECT_EQ(read(11 * BLOCK), SUCCESS);
  EXPECT_GT(clock.elapsed(), 10s);
  EXPECT_THAT(server.requests(), SizeIs(1));
}

TEST_F(BlockDownload, ReadPastTheEndGivesWhatThereIs) {
  EXPECT_EQ(read(12 * BLOCK + 450), GENERIC_ERROR);
  EXPECT_EQ(got, 50);
  EXPECT_EQ(read(12 * BLOCK + 440, 100, /*file_size=*/20 * BLOCK), GENERIC_ERROR);
  EXPECT_EQ(got, 60);
  answer_with(200);
  EXPECT_EQ(read(0), GENERIC_ERROR);
}

TEST_F(BlockDownload, CutBlockIsNeverServedAndALaterReadStartsAfresh) {
  serve(/*stop_at=*/BLOCK + 5000);
  EXPECT_EQ(read(BLOCK), NETWORK_ERROR);
  EXPECT_EQ(got, 0);

  // A transfer that broke between two reads costs the reader nothing.
  EXPECT_EQ(read(0), SUCCESS);
  serve();
  EXPECT_EQ(read(BLOCK, 10'000), SUCCESS);
  EXPECT_THAT(sent("Range"), ElementsAre("bytes=1048576-", "", "bytes=1048576-"));
}

TEST_F(BlockDownload, ErrorPageIsNotContent) {
  for (const auto& [status, code] :
       {std::pair(404, NOT_FOUND), {403, FORBIDDEN}, {302, GENERIC_ERROR}, {500, SERVER_ERROR}}) {
    answer_with(status, std::string(1000, 'e'));
    EXPECT_EQ(read(0), code) << status;
  }
  EXPECT_THAT(server.requests(), SizeIs(4));
  server.stop();
  EXPECT_EQ(read(0), NETWORK_ERROR);
}

TEST_F(BlockDownload, RateLimitIsWaitedOutForFiveAttempts) {
  answer_with(429);
  EXPECT_EQ(read(0), RATE_LIMITED);
  EXPECT_THAT(server.requests(), SizeIs(5));
  EXPECT_GE(clock.elapsed(), 2s + 3 * 4s);

  script([this](const Request&, Response& response) {
    response.status = 429;
    serve();
  });
  EXPECT_EQ(read(0), SUCCESS);
  const Milliseconds before = clock.elapsed();
  EXPECT_EQ(read(10 * BLOCK), SUCCESS);
  EXPECT_EQ(clock.elapsed() - before, 50ms) << "only the raised baseline stays";

  // As busy as that.
  const size_t asked = server.requests().size();
  answer_with(503);
  EXPECT_EQ(read(0), RATE_LIMITED);
  EXPECT_EQ(server.requests().size(), asked + 5);
}

// In order, the reader waits for a transfer that reads ahead; far, it waits for its own to end.
TEST_F(BlockDownload, SilentServerFailsTheReadInTime) {
  for (const int64_t offset : {BLOCK, 5 * BLOCK}) {
    serve(/*stop_at=*/offset + 10, /*stalls=*/true);
    for (const bool offline : {true, false}) {
      ASSERT_EQ(read(0), SUCCESS);
      mofs_online.set_enabled(!offline);
      const Milliseconds before = clock.elapsed();
      const std::jthread time = offline ? std::jthread() : let_time_pass();
      EXPECT_EQ(read(offset), NETWORK_ERROR) << offset;
      EXPECT_EQ(clock.elapsed() - before > 7s, !offline) << offset;
      mofs_online.set_enabled(true);
    }
  }
}

TEST_F(BlockDownload, LateAnswerServesTheNextRead) {
  script([this](const Request&, Response& response) {
    stall();
    response.body = content();
  });
  {
    const std::jthread time = let_time_pass();
    EXPECT_EQ(read(0), NETWORK_ERROR);
  }
  release();
  EXPECT_EQ(read(0), SUCCESS);
  EXPECT_THAT(server.requests(), SizeIs(1));
}

TEST_F(BlockDownload, ConcurrentReadersShareOneTransfer) {
  std::vector<std::jthread> readers;
  for (int reader = 0; reader < 6; ++reader) {
    readers.emplace_back([this, reader] {
      for (int64_t at = reader; at < 4 * BLOCK - 100; at += 250'000) EXPECT_EQ(read(at), SUCCESS);
    });
  }
  readers.clear();
  // Whoever is first starts at block 0, and no read is then out of reach.
  EXPECT_THAT(server.requests(), SizeIs(1));
}

TEST_F(BlockDownload, ClosedPathIsFetchedAnewAndAReadUnderWayFinishes) {
  script([this](const Request&, Response& response) {
    connection.close("/f");
    response.body = content();
  });
  EXPECT_EQ(read(0), SUCCESS);
  answer_with(404);
  EXPECT_EQ(read(0), NOT_FOUND);
}

TEST_F(BlockDownload, IdleReaderHoldsTheTransferUpAndClosingEndsIt) {
  constexpr int64_t ENDLESS = 1'000'000 * BLOCK;
  std::atomic<int64_t> written = 0;
  std::atomic<bool> ended = false;
  script([&](const Request&, Response& response) {
    response.set_content_provider(
        ENDLESS, "text/plain",
        [&](size_t, size_t, httplib::DataSink& sink) {
          written += BLOCK;
          return sink.write(content().data(), BLOCK);
        },
        [&](bool) { ended = true; });
  });
  EXPECT_EQ(read(0, 100, ENDLESS), SUCCESS);
  const auto limit = static_cast<int64_t>(HTTPDownloadHandle::READ_AHEAD_LIMIT);
  EXPECT_TRUE(eventually([&] { return written > limit; }));
  // The sockets' buffers take some more.
  EXPECT_FALSE(eventually([&] { return written > 3 * limit; }, 1s));
  connection.close("/f");
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  server.stop();
}

TEST_F(BlockDownload, TransfersSideBySideShareWhatTheyMayReadAhead) {
  constexpr int64_t ENDLESS = 1'000'000 * BLOCK;
  constexpr int TRANSFERS = 16;
  std::atomic<int64_t> written = 0;
  script([&](const Request&, Response& response) {
    response.set_content_provider(ENDLESS, "text/plain",
                                  [&](size_t, size_t, httplib::DataSink& sink) {
                                    written += BLOCK;
                                    return sink.write(content().data(), BLOCK);
                                  });
  });
  for (int path = 0; path < TRANSFERS; ++path) {
    char byte;
    int32_t count = 0;
    ASSERT_TRUE(connection.download(concat("/", path), "", &byte, 0, 1, ENDLESS, &count).success());
  }
  // Alone, each would take as much as one reader may have waiting, and the sockets' buffers more.
  const auto limit = static_cast<int64_t>(HTTPDownloadHandle::READ_AHEAD_LIMIT);
  EXPECT_FALSE(eventually([&] { return written > TRANSFERS * limit * 3 / 4; }, 3s));
  for (int path = 0; path < TRANSFERS; ++path) connection.close(concat("/", path));
  server.stop();
}

TEST_F(BlockDownload, ConnectionEndsItsStalledTransfers) {
  serve(/*stop_at=*/BLOCK, /*stalls=*/true);
  auto other = std::make_unique<PlainWebConnection>();
  other->base_url = server.url();
  char byte;
  int32_t count = 0;
  EXPECT_TRUE(other->download("/f", "", &byte, 0, 1, content().size(), &count).success());
  const auto destroyed = std::async(std::launch::async, [&] { other.reset(); });
  EXPECT_EQ(destroyed.wait_for(60s), std::future_status::ready);
  release();
}

}  // namespace
