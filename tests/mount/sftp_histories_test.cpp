#include <gtest/gtest.h>

#include "support/mounted_histories.h"
#include "support/servers/sftp_account.h"

TEST(SftpHistories, ReachTheServerWhateverHappensMeanwhile) {
  play_mounted_histories([] { return std::make_unique<SftpAccount>(); }, {NO_FAULTS, KILLS});
}
