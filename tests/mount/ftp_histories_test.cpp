#include <gtest/gtest.h>

#include "support/mounted_histories.h"
#include "support/servers/ftp_account.h"

TEST(FTPHistories, ReachTheServerWhateverHappensMeanwhile) {
  play_mounted_histories([] { return std::make_unique<FTPAccount>(); },
                         {NO_FAULTS, KILLS, OUTAGES, KILLS_AND_OUTAGES});
}
