// Through the mounted daemon, a WebDAV server that is too busy for any change for longer than ten
// tries of one would take.

#include <gmock/gmock.h>

#include <chrono>

#include "support/child_process.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/servers/webdav_account.h"

using testing::AllOf;
using testing::Contains;
using testing::Not;

namespace {

constexpr auto LONGER_THAN_TEN_TRIES = std::chrono::seconds(40);

size_t count_of(const std::vector<std::string>& requests, const std::string& request) {
  return std::ranges::count(requests, request);
}

TEST(BusyServer, UndoesNothingAndGetsEveryChangeOnceItTakesThem) {
  WebDAVAccount account;
  write_file(account.data_folder() + "/f", "old\n");
  write_file(account.data_folder() + "/g", "one\n");
  Daemon daemon(account);
  daemon.start();
  EXPECT_EQ(run_program({"ls", daemon / ""}), "f\ng\n");

  account.set_busy(true);
  ChildProcess shell(
      {"env", "-C", daemon / "", "bash", "-ec", "mv f h; echo new >n; echo two >>g"});
  ASSERT_EQ(shell.wait(), 0) << shell.errors();
  // Another client meanwhile.
  write_file(account.data_folder() + "/theirs", "x\n");

  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return count_of(account.requests(), "MOVE /f 503") > 0; }));
  const auto busy_long_enough = [&] {
    const std::vector<std::string> requests = account.requests();
    return std::chrono::steady_clock::now() - began > LONGER_THAN_TEN_TRIES &&
           count_of(requests, "MOVE /f 503") > 2 && count_of(requests, "PUT /n 503") > 2 &&
           count_of(requests, "PUT /g 503") > 2;
  };
  ASSERT_TRUE(eventually(busy_long_enough, LONGER_THAN_TEN_TRIES * 2));
  // Nothing was undone on the volume meanwhile.
  EXPECT_THAT(Connection::split(run_program({"ls", daemon / ""}), '\n'),
              AllOf(Contains("h"), Contains("n"), Not(Contains("f"))));
  account.set_busy(false);

  const Tree expected = {
      {"/g", "one\ntwo\n"}, {"/h", "old\n"}, {"/n", "new\n"}, {"/theirs", "x\n"}};
  EXPECT_TRUE(eventually([&] { return account.tree() == expected; }));
  EXPECT_EQ(read_file(daemon / "/h") + read_file(daemon / "/g"), "old\none\ntwo\n");
  EXPECT_THAT(daemon.lines("MORROWLANE_BACKGROUND_MESSAGE:"), testing::IsEmpty());
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
