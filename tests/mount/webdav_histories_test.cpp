#include <gtest/gtest.h>

#include "support/mounted_histories.h"
#include "support/servers/webdav_account.h"

TEST(WebDAVHistories, ReachTheServerWhateverHappensMeanwhile) {
  play_mounted_histories([] { return std::make_unique<WebDAVAccount>(); },
                         {NO_FAULTS, KILLS, OUTAGES, KILLS_AND_OUTAGES});
}
