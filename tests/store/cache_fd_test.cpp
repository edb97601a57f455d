#include "store/cache_fd.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/files.h"

namespace {

// Reads up to `limit` bytes as an upload would; "aborted" when it must give up.
std::string take(CacheFD& file, size_t limit = 1 << 20) {
  std::string taken;
  char buffer[700];
  while (taken.size() < limit) {
    const size_t wanted = std::min(sizeof buffer, limit - taken.size());
    const ssize_t count = file.read_upload(buffer, wanted, nullptr);
    if (count < 0) return "aborted";
    if (count == 0) break;
    taken.append(buffer, count);
  }
  return taken;
}

struct Streaming : testing::Test {
  const std::string content = random_bytes(50'000);
  const std::shared_ptr<CacheFD> file = cache_file_with(content.substr(0, 1000));

  std::jthread start_writer() {
    file->begin_streaming(2000);
    return std::jthread([this] {
      for (size_t at = 1000; at < content.size(); at += 1000) {
        file->wait_for_room();
        file->streambuffer_putn(&content[at], 1000);
        EXPECT_LE(file->stream_buffer_bytes_avail(), 3000u);
      }
      file->set_donewriting(true);
    });
  }
};

TEST_F(Streaming, GivesTheStoredBytesAndThenTheWriters) {
  const auto writer = start_writer();
  EXPECT_EQ(take(*file), content);
  EXPECT_FALSE(file->can_rewind_to(0));
  file->set_upload_position(0);
  EXPECT_EQ(take(*file), "aborted");
}

TEST_F(Streaming, AnAwaitedPartCanBeReadTwice) {
  const auto writer = start_writer();
  for (size_t start = 0; start < content.size(); start += 20'000) {
    ASSERT_TRUE(file->wait_for_size(start + 20'000, nullptr));
    EXPECT_EQ(take(*file, 20'000), content.substr(start, 20'000));
    EXPECT_TRUE(file->can_rewind_to(start));
    file->set_upload_position(start);
    EXPECT_EQ(take(*file, 20'000), content.substr(start, 20'000));
  }
  EXPECT_FALSE(file->is_growing());
}

TEST(CacheFD, ACutFileAbortsTheUpload) {
  const auto file = cache_file_with("abc");
  file->set_size(5);
  EXPECT_EQ(take(*file), "aborted");
}

}  // namespace
