#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <ranges>
#include <thread>

#include "backends/backends.h"
#include "core/log.h"
#include "core/process.h"
#include "http/download_handle.h"
#include "store/cache_fd.h"
#include "support/connection_contract.h"
#include "support/eventually.h"
#include "support/servers/sftp_account.h"

namespace fs = std::filesystem;
using testing::ElementsAre;

INSTANTIATE_TEST_SUITE_P(Sftp, ConnectionContract, contract_row<SftpAccount>());

namespace {

constexpr uid_t OTHER_USER = 4242;

struct stat status_of(const std::string& path) {
  struct stat status = {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

// A back-end on its server, which already holds the file "/f".
struct Sftp {
  explicit Sftp(const std::string& refused = "") : account(refused) {
    write_file(at("/f"), "previous");
  }

  std::string at(const std::string& path) const { return account.data_folder() + path; }

  void restart_server() {
    account.go_down();
    account.come_back();
    backend.host().answer(account.key_file());
  }

  const Tree untouched = {{"/f", "previous"}};
  SftpAccount account;
  BackendDriver backend{account};
};

// An upload whose first bytes are on the server, and whose writer has paused.
class PausedUpload {
 public:
  PausedUpload(Sftp& sftp, const std::string& path) {
    const auto begun = [&] {
      return std::ranges::count(sftp.account.tree() | std::views::values, "new");
    };
    const auto others = begun();
    file_->begin_streaming();
    result_ = std::async(std::launch::async, [this, &sftp, path] {
      return sftp.backend.upload(path, file_).error_code();
    });
    // Under the path, or under a name beside it, beside those of other paused uploads.
    EXPECT_TRUE(eventually([&] { return begun() > others; }));
  }
  ~PausedUpload() { file_->set_donewriting(true); }

  ConnectionResultErrorCode finish() {
    file_->set_donewriting(true);
    return result_.get();
  }

 private:
  const std::shared_ptr<CacheFD> file_ = cache_file_with("new");
  std::future<ConnectionResultErrorCode> result_;
};

TEST(Sftp, RemotePathIsTakenFromTheHomeFolder) {
  SftpAccount account;
  fs::create_directories(account.data_folder() + "/a~b/inside");
  const std::pair<std::optional<std::string>, std::string> cases[] = {{std::nullopt, "a~b/"},
                                                                      {"~", "a~b/"},
                                                                      {"~/a~b", "inside/"},
                                                                      {"a~b/", "inside/"},
                                                                      {"", "etc/"}};
  for (const auto& [remote_path, expected] : cases) {
    Options options = account.options();
    options.erase("remotePath");
    if (remote_path) options["remotePath"] = *remote_path;
    EXPECT_THAT(BackendDriver(options, account.answers()).names(""), testing::Contains(expected));
  }
}

TEST(Sftp, LinksStandForTheirTargetsButAreDeletedThemselves) {
  Sftp sftp;
  fs::create_directory(sftp.at("/d"));
  fs::create_symlink("f", sftp.at("/to file"));
  fs::create_symlink("to file", sftp.at("/to link"));
  fs::create_symlink(sftp.at("/d"), sftp.at("/to folder"));
  fs::create_symlink("nowhere", sftp.at("/dangling"));

  EXPECT_THAT(sftp.backend.names(""),
              ElementsAre("d/", "dangling", "f", "to file", "to folder/", "to link"));
  EXPECT_EQ(sftp.backend.read("/to link"), "previous");
  EXPECT_EQ(sftp.backend.unlink("/to folder").error_code(), SUCCESS);
  // A link to a file is written through, and stays a link.
  sftp.backend.create({{"/dangling", "1"}, {"/to file", "2"}});
  EXPECT_EQ(
      sftp.account.tree(),
      (Tree{{"/d/", ""}, {"/dangling", "1"}, {"/f", "2"}, {"/to file", "2"}, {"/to link", "2"}}));
  sftp.backend.create({{"/to link", "3"}});
  EXPECT_EQ(read_file(sftp.at("/f")), "3");
  EXPECT_TRUE(fs::is_symlink(sftp.at("/to file")));
  EXPECT_TRUE(fs::is_symlink(sftp.at("/to link")));
}

TEST(Sftp, RefusalsChangeNothingAndKeepTheSession) {
  Sftp sftp;
  sftp.backend.create({{"/d/", ""}, {"/d/g", "g"}});
  const Tree before = sftp.account.tree();
  std::vector<RepoObject> entries;
  std::string bytes;

  EXPECT_EQ(sftp.backend.list("/missing", entries).error_code(), NOT_FOUND);
  EXPECT_EQ(sftp.backend.download("/missing", 0, 1, bytes).error_code(), NOT_FOUND);
  EXPECT_EQ(sftp.backend.download("/f", 4, 100, bytes).error_code(), GENERIC_ERROR);
  EXPECT_EQ(sftp.backend.mkdir("/f").error_code(), GENERIC_ERROR);
  EXPECT_EQ(sftp.backend.mkdir("/d").error_code(), SUCCESS);
  EXPECT_EQ(sftp.backend.unlink("/d").error_code(), GENERIC_ERROR);
  EXPECT_EQ(sftp.backend.upload("/d", "new").error_code(), GENERIC_ERROR);
  EXPECT_EQ(sftp.backend.upload("/missing/g", "new").error_code(), GENERIC_ERROR);
  EXPECT_EQ(sftp.backend.rename("/f", "/missing/f").error_code(), GENERIC_ERROR);
  EXPECT_EQ(sftp.backend.tree(), before);
  EXPECT_EQ(sftp.backend.host().lines().size(), 1u);
}

TEST(Sftp, ListingThatBreaksOffFails) {
  Sftp sftp("readdir");
  std::vector<RepoObject> entries;
  EXPECT_EQ(sftp.backend.list("", entries).error_code(), GENERIC_ERROR);
}

TEST(Sftp, ReadHandlesStayWhileTheirFileIsOpenAndNeverOutliveIt) {
  Sftp sftp;
  Connection& connection = sftp.backend.connection();
  const auto first_byte = [&](const std::string& path) {
    std::string bytes;
    sftp.backend.download(path, 0, 1, bytes);
    return bytes;
  };
  EXPECT_EQ(first_byte("/f"), "p");
  connection.upload("/f", "", "", cache_file_with("uploaded"), nullptr);
  EXPECT_EQ(first_byte("/f"), "u");
  connection.rename("/f", "", "/", "/g", "/", false);
  EXPECT_EQ(first_byte("/f") + first_byte("/g"), "u");
  connection.unlink("/g", "", false);
  EXPECT_EQ(first_byte("/g"), "");

  // However many files are open, none loses its handle, and what it has read ahead, to the others;
  // a closed one is read afresh.
  for (int i = 0; i < 20; ++i) {
    write_file(sftp.at(concat("/", i)), "x");
    EXPECT_EQ(first_byte(concat("/", i)), "x");
  }
  for (int i = 0; i < 20; ++i) fs::remove(sftp.at(concat("/", i)));
  EXPECT_EQ(first_byte("/0") + first_byte("/19"), "xx");
  connection.close("/0");
  EXPECT_EQ(first_byte("/0"), "");
}

// A file that is read ahead of its reader, larger than what is read ahead, so that the server
// still has some of it to send when the reader pauses.
struct ReadAhead : Sftp {
  static constexpr int64_t SIZE = 64 << 20;
  static constexpr int64_t BLOCK = 1 << 20;

  ReadAhead() {
    write_file(at("/big"), content);
    std::string bytes;
    EXPECT_TRUE(backend.download("/big", 0, BLOCK, bytes).success());
    EXPECT_TRUE(bytes == content.substr(0, BLOCK));
  }

  const std::string content = random_bytes(SIZE);
};

TEST(Sftp, ADownloadNamesTheVersionThatItRead) {
  Sftp sftp;
  expect_versions_told_apart(sftp.account, sftp.backend);
}

// Reading ahead of a reader who jumps about would fetch what nobody reads.
TEST(Sftp, FarReadTakesOnlyItsBlocksAndReadingOnInOrderReadsAhead) {
  Sftp sftp;
  constexpr int64_t BLOCK = 1 << 20;
  const std::string content = random_bytes(64 * BLOCK);
  write_file(sftp.at("/far"), content);
  std::string bytes;
  ASSERT_TRUE(sftp.backend.download("/f", 0, 1, bytes).success());  // the session is up
  const int64_t before = sftp.account.bytes_read();

  ASSERT_TRUE(sftp.backend.download("/far", 40 * BLOCK + 5, 100, bytes).success());
  EXPECT_TRUE(bytes == content.substr(40 * BLOCK + 5, 100));
  EXPECT_FALSE(eventually([&] { return sftp.account.bytes_read() > before + 3 * BLOCK; }, 1s));

  for (int64_t offset = 41 * BLOCK; offset < 43 * BLOCK; offset += 128 << 10) {
    ASSERT_TRUE(sftp.backend.download("/far", offset, 128 << 10, bytes).success());
    ASSERT_TRUE(bytes == content.substr(offset, 128 << 10));
  }
  EXPECT_TRUE(eventually([&] { return sftp.account.bytes_read() > before + 10 * BLOCK; }));
}

// A page read far into a file takes no more of it than one request carries: each byte costs the
// server its reading and sending, and here its decryption.
TEST(Sftp, FarReadOfAPageTakesFarLessThanOfManyPages) {
  Sftp sftp;
  const std::string content = random_bytes(64 << 20);
  write_file(sftp.at("/far"), content);
  std::string bytes;
  ASSERT_TRUE(sftp.backend.download("/f", 0, 1, bytes).success());  // the session is up
  const auto server_reads = [&](int64_t offset, int64_t length) {
    const int64_t before = sftp.account.bytes_read();
    EXPECT_TRUE(sftp.backend.download("/far", offset, length, bytes).success());
    EXPECT_TRUE(bytes == content.substr(offset, length)) << offset;
    return sftp.account.bytes_read() - before;
  };
  const int64_t page = server_reads((40 << 20) + 5, 4096);
  const int64_t pages = server_reads(50 << 20, 64 << 10);
  EXPECT_LT(3 * page, pages) << page << " bytes for a page";
}

TEST(Sftp, ReadAheadThatIsCutOffServesOnlyWhatArrived) {
  ReadAhead sftp;
  // Reading on in order has the rest read ahead, which the cut breaks off where it has come.
  std::string second;
  EXPECT_TRUE(sftp.backend.download("/big", ReadAhead::BLOCK, ReadAhead::BLOCK, second).success());
  sftp.account.signal_sessions(SIGKILL);
  // For signing in again, which may begin as soon as the cut is seen.
  sftp.backend.host().answer(sftp.account.key_file());
  const int64_t from = 2 * ReadAhead::BLOCK;
  std::string rest(ReadAhead::SIZE - from, '\0');
  int32_t got = 0;
  const ConnectionResult cut = sftp.backend.connection().download(
      "/big", "", rest.data(), from, rest.size(), ReadAhead::SIZE, &got);
  if (!cut.success()) {
    EXPECT_EQ(cut.error_code(), NETWORK_ERROR);
    ASSERT_LT(got, std::ssize(rest));
  }
  ASSERT_LE(got, std::ssize(rest));
  EXPECT_TRUE(rest.substr(0, got) == sftp.content.substr(from, got));

  std::string bytes;
  const int64_t later = ReadAhead::SIZE - ReadAhead::BLOCK;
  EXPECT_TRUE(eventually(
      [&] { return sftp.backend.download("/big", later, ReadAhead::BLOCK, bytes).success(); }));
  EXPECT_TRUE(bytes == sftp.content.substr(later));
}

// The session waits 30 s for a silent server; a read that runs ahead gives up neither sooner nor
// later, and the operation after it signs in again.
TEST(Sftp, ReadAheadWaitsForASilentServerAsLongAsTheSessionDoes) {
  for (const bool comes_back : {true, false}) {
    TestClock clock;
    ReadAhead sftp;
    sftp.account.signal_sessions(SIGSTOP);
    std::string rest;
    auto read = std::async(std::launch::async, [&] {
      return sftp.backend.download("/big", ReadAhead::BLOCK, ReadAhead::SIZE - ReadAhead::BLOCK,
                                   rest);
    });
    // Time passes while the server is silent: less than the session's limit, or until the read
    // ends.
    const auto is_read = [&] { return read.wait_for(10ms) == std::future_status::ready; };
    while ((!comes_back || clock.elapsed() < 20s) && !is_read()) clock.advance(1s);
    if (comes_back) {
      sftp.account.signal_sessions(SIGCONT);
      EXPECT_EQ(read.get().error_code(), SUCCESS);
      EXPECT_TRUE(rest == sftp.content.substr(ReadAhead::BLOCK));
    } else {
      EXPECT_EQ(read.get().error_code(), NETWORK_ERROR);
      EXPECT_GE(clock.elapsed(), 30s);
      sftp.account.signal_sessions(SIGKILL);
      sftp.backend.host().answer(sftp.account.key_file());
      EXPECT_THAT(sftp.backend.names(""), ElementsAre("big", "f"));
    }
  }
}

TEST(Sftp, ReadAheadWaitsForItsReaderWithoutHoldingUpOthers) {
  ReadAhead sftp;
  EXPECT_THAT(sftp.backend.names(""), ElementsAre("big", "f"));
  ASSERT_EQ(sftp.backend.rename("/big", "/moved").error_code(), SUCCESS);
  std::string bytes;
  EXPECT_EQ(sftp.backend.download("/big", ReadAhead::BLOCK, 1, bytes).error_code(), NOT_FOUND);
  ASSERT_TRUE(sftp.backend.download("/moved", ReadAhead::BLOCK, ReadAhead::BLOCK, bytes).success());
  EXPECT_TRUE(bytes == sftp.content.substr(ReadAhead::BLOCK, ReadAhead::BLOCK));

  ASSERT_EQ(sftp.backend.upload("/moved", "new").error_code(), SUCCESS);
  ASSERT_TRUE(sftp.backend.download("/moved", 0, 3, bytes).success());
  EXPECT_EQ(bytes, "new");
}

// Reads of more files than there are kept handles, while one reader still waits for its bytes.
TEST(Sftp, ReadOfALargeFileOutlastsTheReadsOfManyOthers) {
  ReadAhead sftp;
  for (int i = 0; i < 10; ++i) write_file(sftp.at(concat("/", i)), "x");
  auto whole = std::async(std::launch::async, [&] {
    std::string bytes;
    return sftp.backend.download("/big", 0, ReadAhead::SIZE, bytes).success() &&
           bytes == sftp.content;
  });
  std::string bytes;
  while (whole.wait_for(0s) != std::future_status::ready) {
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(sftp.backend.download(concat("/", i), 0, 1, bytes).success());
  }
  EXPECT_TRUE(whole.get());
}

// Another client puts a new version in place while a reader is in the middle of the file.
TEST(Sftp, ReadAheadKeepsTheVersionThatItsReaderHasBegun) {
  ReadAhead sftp;
  const std::string next = random_bytes(ReadAhead::SIZE, 2);
  write_file(sftp.at("/next"), next);
  fs::rename(sftp.at("/next"), sftp.at("/big"));
  const auto block_at = [&](int64_t offset) {
    std::string bytes;
    EXPECT_TRUE(sftp.backend.download("/big", offset, ReadAhead::BLOCK, bytes).success());
    return bytes;
  };
  // Beyond what is read ahead, and back before it.
  for (const int64_t offset : {ReadAhead::SIZE - ReadAhead::BLOCK, int64_t{0}})
    EXPECT_TRUE(block_at(offset) == sftp.content.substr(offset, ReadAhead::BLOCK)) << offset;

  sftp.backend.connection().close("/big");
  EXPECT_TRUE(block_at(0) == next.substr(0, ReadAhead::BLOCK));
}

// Many files read at once over the one session, each by a reader of its own, in the pieces that the
// store asks for. The files are links to one, read once beforehand to learn how much the server
// reads for each byte that it sends.
struct ManyReaders : Sftp {
  static constexpr int FILES = 16;
  static constexpr int64_t SIZE = 32 << 20;
  static constexpr int64_t PIECE = 1 << 20;

  ManyReaders() {
    write_file(at("/0"), content);
    for (int i = 1; i < FILES; ++i) fs::create_hard_link(at("/0"), at(concat("/", i)));
    const int64_t before = account.bytes_read();
    EXPECT_TRUE(read_whole("/0"));
    backend.connection().close(backend.volume_path("/0"));
    server_bytes_per_byte = static_cast<double>(account.bytes_read() - before) / SIZE;
  }

  bool read_whole(const std::string& path) {
    std::string piece;
    for (int64_t offset = 0; offset < SIZE; offset += PIECE) {
      if (!backend.download(path, offset, PIECE, piece).success()) return false;
      if (piece != std::string_view(content).substr(offset, PIECE)) return false;
    }
    return true;
  }

  // Runs `read` for every file at once; true when it was true for all.
  bool each_at_once(const std::function<bool(const std::string&)>& read) {
    std::vector<std::future<bool>> readers;
    for (int i = 0; i < FILES; ++i) {
      readers.push_back(std::async(std::launch::async, read, concat("/", i)));
    }
    return std::ranges::all_of(readers, [](std::future<bool>& reader) { return reader.get(); });
  }

  // What the server has read since `before`, in bytes that it sent.
  double sent_since(int64_t before) const {
    return (account.bytes_read() - before) / server_bytes_per_byte;
  }

  const std::string content = random_bytes(SIZE);
  double server_bytes_per_byte = 1;
};

// The readers take turns on the session, and none of their handles is given up and opened again
// for another, which would read its file again from where it stood.
TEST(Sftp, FilesReadAtOnceComeWholeAndEachByteIsSentOnce) {
  ManyReaders sftp;
  const int64_t before = sftp.account.bytes_read();
  EXPECT_TRUE(sftp.each_at_once([&](const std::string& path) { return sftp.read_whole(path); }));
  EXPECT_LE(sftp.sent_since(before), 1.05 * ManyReaders::FILES * ManyReaders::SIZE);
}

// Readers that stop after their first piece: each download reads ahead as far as its share, and
// what the session has asked for beyond that, all downloads together, is bounded as for one alone.
TEST(Sftp, ReadersThatPauseHoldOnlyTheirShareAndWhatTheSessionHasInFlight) {
  ManyReaders sftp;
  constexpr int64_t SESSION_IN_FLIGHT = 8 << 20;
  const int64_t before = sftp.account.bytes_read();
  EXPECT_TRUE(sftp.each_at_once([&](const std::string& path) {
    std::string piece;
    return sftp.backend.download(path, 0, ManyReaders::PIECE, piece).success() &&
           piece == std::string_view(sftp.content).substr(0, ManyReaders::PIECE);
  }));
  const auto share = static_cast<int64_t>(HTTPDownloadHandle::read_ahead_share(ManyReaders::FILES));
  // A piece of slack for each: a download appends what it has received before it waits.
  const int64_t most = ManyReaders::FILES * (3 * ManyReaders::PIECE + share) + SESSION_IN_FLIGHT;
  EXPECT_FALSE(eventually([&] { return sftp.sent_since(before) > most; }, 2s))
      << sftp.sent_since(before) / ManyReaders::PIECE << " MiB";
}

// The first download reads on alone when a second begins, and then its reader stops reading, its
// path is closed, or its file on the server is cut short.
TEST(Sftp, ADownloadThatStopsOrEndsHoldsUpNoOtherDownload) {
  enum class First { PAUSES, IS_CLOSED, IS_CUT_SHORT };
  for (const First first : {First::PAUSES, First::IS_CLOSED, First::IS_CUT_SHORT}) {
    ReadAhead sftp;
    const std::string other = sftp.content.substr(0, ReadAhead::SIZE / 2);
    write_file(sftp.at("/other"), other);
    auto read = std::async(std::launch::async, [&] {
      std::string bytes;
      return sftp.backend.download("/other", 0, std::ssize(other), bytes).success() &&
             bytes == other;
    });
    if (first == First::IS_CLOSED)
      sftp.backend.connection().close(sftp.backend.volume_path("/big"));
    if (first == First::IS_CUT_SHORT) fs::resize_file(sftp.at("/big"), 2 * ReadAhead::BLOCK);
    const bool ended = eventually([&] { return read.wait_for(0s) == std::future_status::ready; });
    if (!ended) sftp.backend.connection().close("");  // so that the test ends
    EXPECT_TRUE(ended && read.get()) << static_cast<int>(first);
  }
}

// A few pages read far into another file while many files are read at once: they wait for one of
// the downloads' reads, not for each download to read its share.
TEST(Sftp, FarReadGoesBetweenTheReadsOfManyFiles) {
  ManyReaders sftp;
  const std::string far = random_bytes(ManyReaders::SIZE, 2);
  write_file(sftp.at("/far"), far);
  const int64_t before = sftp.account.bytes_read();
  auto readers = std::async(std::launch::async, [&] {
    return sftp.each_at_once([&](const std::string& path) { return sftp.read_whole(path); });
  });
  ASSERT_TRUE(eventually([&] { return sftp.sent_since(before) > 4 * ManyReaders::PIECE; }));
  double most = 0;
  for (int64_t offset = ManyReaders::SIZE / 2; offset < ManyReaders::SIZE; offset += 3 << 20) {
    const int64_t start = sftp.account.bytes_read();
    std::string bytes;
    ASSERT_TRUE(sftp.backend.download("/far", offset, 3 * 4096, bytes).success());
    EXPECT_TRUE(bytes == far.substr(offset, 3 * 4096));
    most = std::max(most, sftp.sent_since(start));
  }
  // Else the test proves nothing.
  EXPECT_EQ(readers.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(readers.get());
  // What was in flight, and a few of the downloads' reads.
  EXPECT_LT(most, 24 * ManyReaders::PIECE) << most / ManyReaders::PIECE << " MiB";
}

// Every download of the session ends when it is lost, and the next read signs in again.
TEST(Sftp, LostSessionEndsEveryDownloadOfManyFiles) {
  ManyReaders sftp;
  const int64_t before = sftp.account.bytes_read();
  auto readers = std::async(std::launch::async, [&] {
    return sftp.each_at_once([&](const std::string& path) { return sftp.read_whole(path); });
  });
  ASSERT_TRUE(eventually([&] { return sftp.sent_since(before) > 4 * ManyReaders::PIECE; }));
  sftp.account.signal_sessions(SIGKILL);
  sftp.backend.host().answer(sftp.account.key_file());
  EXPECT_TRUE(eventually([&] { return readers.wait_for(0s) == std::future_status::ready; }));
  EXPECT_FALSE(readers.get());
  EXPECT_TRUE(eventually([&] { return sftp.read_whole("/3"); }));
}

// A file that its reader has closed is closed on the server too, and what was read ahead of it
// goes, without waiting for another operation to come along.
TEST(Sftp, ClosingAPathClosesItsFileOnTheServerAtOnce) {
  ReadAhead sftp;
  EXPECT_EQ(sftp.account.opened(sftp.at("/big")), 1);
  sftp.backend.connection().close(sftp.backend.volume_path("/big"));
  // Well before the keep-alive, a minute on, would close it too.
  EXPECT_TRUE(eventually([&] { return sftp.account.opened(sftp.at("/big")) == 0; }, 20s));
}

// Listings that always have one of them waiting for the session, as when several folders are
// shown at once while a large file is read.
TEST(Sftp, ReadAheadHasItsTurnAmongOperationsThatNeverPause) {
  ReadAhead sftp;
  std::atomic<bool> reading = true;
  std::vector<std::jthread> listers;
  for (int i = 0; i < 3; ++i) {
    listers.emplace_back([&] {
      while (reading) {
        std::vector<RepoObject> entries;
        sftp.backend.connection().listdir("", "", entries);
      }
    });
  }
  std::string bytes;
  const int64_t length = 16 * ReadAhead::BLOCK;
  const ConnectionResult read = sftp.backend.download("/big", 0, length, bytes);
  reading = false;
  EXPECT_EQ(read.error_code(), SUCCESS);
  EXPECT_TRUE(bytes == sftp.content.substr(0, length));
}

TEST(Sftp, ReplacementKeepsTheModeAndTakesTheNewTime) {
  Sftp sftp;
  const std::string longest_name = "/" + std::string(255, 'n');
  fs::rename(sftp.at("/f"), sftp.at(longest_name));
  fs::permissions(sftp.at(longest_name), fs::perms(0660));

  EXPECT_TRUE(sftp.backend.upload(longest_name, cache_file_with("new", 1'234'567'890)).success());
  EXPECT_EQ(sftp.account.tree(), (Tree{{longest_name, "new"}}));
  EXPECT_EQ(status_of(sftp.at(longest_name)).st_mode & 0777, 0660u);
  EXPECT_EQ(status_of(sftp.at(longest_name)).st_mtime, 1'234'567'890);
}

TEST(Sftp, ReplacementKeepsTheOwnerAndCanStillBeUndone) {
  if (::geteuid() != 0) GTEST_SKIP() << "Only root can give a file to another user";
  for (const char* refused : {"", "fsetstat"}) {
    SCOPED_TRACE(refused);
    Sftp sftp(refused);
    ASSERT_EQ(::chown(sftp.at("/f").c_str(), OTHER_USER, OTHER_USER), 0);
    const Tree tree = {{"/f", random_bytes(3'000'000)}};
    sftp.backend.create(tree);
    EXPECT_EQ(status_of(sftp.at("/f")).st_uid, OTHER_USER);

    // Where the owner can't be given away, the file is written over, also through a link.
    fs::create_symlink("f", sftp.at("/link"));
    for (const char* path : {"/link", "/f"}) {
      const auto damaged = cache_file_with("new");
      damaged->set_size(4);
      EXPECT_EQ(sftp.backend.upload(path, damaged).error_code(), GENERIC_ERROR) << path;
      EXPECT_TRUE(read_file(sftp.at("/f")) == tree.at("/f")) << path;
      EXPECT_EQ(status_of(sftp.at("/f")).st_uid, OTHER_USER) << path;
      EXPECT_TRUE(fs::is_symlink(sftp.at("/link"))) << path;
    }
    fs::remove(sftp.at("/link"));
    EXPECT_TRUE(sftp.account.tree() == tree);
  }
}

TEST(Sftp, FailedWriteOrClosePutsThePreviousFileBack) {
  for (const char* refused : {"write", "close"}) {
    SCOPED_TRACE(refused);
    Sftp sftp(refused);
    for (const char* path : {"/f", "/new"}) {
      EXPECT_EQ(sftp.backend.upload(path, random_bytes(3'000'000)).error_code(), GENERIC_ERROR);
    }
    EXPECT_EQ(sftp.account.tree(), sftp.untouched);
  }
}

TEST(Sftp, RunningUploadHidesItsBackupAndHoldsItsFolderInPlace) {
  Sftp sftp;
  sftp.backend.create({{"/d/", ""}, {"/d/g", "previous"}});
  PausedUpload upload(sftp, "/d/g");
  EXPECT_THAT(sftp.backend.names("/d"), ElementsAre("g"));
  EXPECT_EQ(sftp.backend.rename("/d", "/e").error_code(), RATE_LIMITED);
  EXPECT_EQ(sftp.backend.unlink("/f").error_code(), SUCCESS);

  EXPECT_EQ(upload.finish(), SUCCESS);
  EXPECT_EQ(sftp.backend.rename("/d", "/e").error_code(), SUCCESS);
  EXPECT_EQ(sftp.account.tree(), (Tree{{"/e/", ""}, {"/e/g", "new"}}));
}

// So that a crash leaves no part of it there.
TEST(Sftp, ANewFileHasItsNameOnlyOnceItIsWhole) {
  Sftp sftp;
  PausedUpload creation(sftp, "/new");
  EXPECT_FALSE(sftp.account.tree().contains("/new"));
  EXPECT_THAT(sftp.backend.names(""), ElementsAre("f"));
  EXPECT_EQ(creation.finish(), SUCCESS);
  EXPECT_EQ(sftp.account.tree(), (Tree{{"/f", "previous"}, {"/new", "new"}}));
}

TEST(Sftp, NextSessionUndoesTheUploadsOfALostOne) {
  Sftp sftp;
  PausedUpload replacement(sftp, "/f");
  PausedUpload creation(sftp, "/new");
  sftp.restart_server();
  EXPECT_EQ(creation.finish(), NETWORK_ERROR);
  EXPECT_FALSE(mofs_online);

  EXPECT_EQ(sftp.backend.tree(), sftp.untouched);
  EXPECT_EQ(sftp.account.tree(), sftp.untouched);
  // The other upload learns of the loss only now, and must not undo anything a second time.
  sftp.backend.create({{"/f", "newer"}});
  EXPECT_EQ(replacement.finish(), NETWORK_ERROR);
  EXPECT_EQ(sftp.account.tree(), (Tree{{"/f", "newer"}}));
  EXPECT_TRUE(mofs_online);
}

TEST(Sftp, NextStartPutsBackWhatACrashLeftMovedAside) {
  for (const bool target_was_made : {true, false}) {
    Sftp sftp;
    PausedUpload upload(sftp, "/f");
    PausedUpload creation(sftp, "/new");
    const TempFolder left_behind;
    fs::copy(sftp.backend.connection().account_folder, left_behind.path());
    sftp.restart_server();
    if (!target_was_made) fs::remove(sftp.at("/f"));

    const auto restarted = make_connection("sftp");
    restarted->options = sftp.account.options();
    restarted->account_folder = left_behind.path();
    restarted->finish_setup();
    EXPECT_EQ(restarted->rename("/f", "", "/", "/g", "/", false).error_code(), SUCCESS);
    EXPECT_EQ(sftp.account.tree(), (Tree{{"/g", "previous"}}));
    EXPECT_THAT(read_tree(left_behind.path()), ElementsAre(testing::Key("/known_hosts")));
  }
}

TEST(Sftp, NextStartCopiesBackWhatACrashLeftWrittenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "Only root can give a file to another user";
  Sftp sftp("fsetstat");
  ASSERT_EQ(::chown(sftp.at("/f").c_str(), OTHER_USER, OTHER_USER), 0);
  PausedUpload upload(sftp, "/f");
  const TempFolder left_behind;
  fs::copy(sftp.backend.connection().account_folder, left_behind.path());
  sftp.restart_server();

  const auto restarted = make_connection("sftp");
  restarted->options = sftp.account.options();
  restarted->account_folder = left_behind.path();
  restarted->finish_setup();
  restarted->ensure_authorization();
  EXPECT_EQ(sftp.account.tree(), sftp.untouched);
  EXPECT_EQ(status_of(sftp.at("/f")).st_uid, OTHER_USER);
}

TEST(Sftp, SilentServerTimesOutAndHoldsUpNoClose) {
  TestClock clock;
  Sftp sftp;
  std::string bytes;
  ASSERT_TRUE(sftp.backend.download("/f", 0, 1, bytes).success());
  sftp.account.signal_sessions(SIGSTOP);

  const auto file = cache_file_with("new");
  file->set_upload_position(1);
  auto upload = std::async(std::launch::async, [&] { return sftp.backend.upload("/g", file); });
  ASSERT_TRUE(eventually([&] { return file->upload_position() == 0; })) << "it has the session";
  sftp.backend.connection().close("/f");
  sftp.backend.connection().ensure_authorization();

  // The keep-alive may come due meanwhile, and sign in again.
  sftp.backend.host().answer(sftp.account.key_file());
  EXPECT_TRUE(eventually([&] {
    clock.advance(5s);
    return upload.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(upload.get().error_code(), NETWORK_ERROR);
}

TEST(Sftp, KeepAliveFindsTheOutageAndItsEnd) {
  TestClock clock;
  Sftp sftp;
  const auto becomes = [&](bool online) {
    return eventually([&] {
      clock.advance(61s);
      sftp.backend.host().answer(sftp.account.key_file());
      return eventually([&] { return bool(mofs_online) == online; }, 10s);
    });
  };
  std::string bytes;
  ASSERT_TRUE(sftp.backend.download("/f", 0, 4, bytes).success());

  sftp.account.go_down();
  EXPECT_TRUE(becomes(false));
  sftp.account.come_back();
  EXPECT_TRUE(becomes(true));
  EXPECT_TRUE(sftp.backend.download("/f", 4, 4, bytes).success());
  EXPECT_EQ(bytes, "ious");
}

}  // namespace
