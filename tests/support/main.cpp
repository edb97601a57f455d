#include <gmock/gmock.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/process.h"

namespace {

// Each test starts with the process-wide switches as a fresh daemon has them.
class ResetProcessState : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    mofs_v5 = true;
    mofs_online.set_reachable(true);
    mofs_online.set_enabled(true);
  }
};

// The daemon's code ends the process on a fatal error, with status 0. In a test that would pass
// for success, with the tests after it never run. A death test's own child may end, as it should.
void fail_if_ended_during_a_test(int argc, char** argv) {
  for (int arg = 1; arg < argc; ++arg) {
    if (std::string_view(argv[arg]).starts_with("--gtest_internal_run_death_test")) return;
  }
  set_exit_hook([] {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "The process was ended during %s.%s\n",
                 test ? test->test_suite_name() : "", test ? test->name() : "no test");
    std::_Exit(EXIT_FAILURE);
  });
}

}  // namespace

int main(int argc, char** argv) {
  fail_if_ended_during_a_test(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ResetProcessState);
  return RUN_ALL_TESTS();
}
