#include <gmock/gmock.h>

#include <csignal>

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

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleMock(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ResetProcessState);
  return RUN_ALL_TESTS();
}
