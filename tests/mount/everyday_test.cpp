// Everyday operations through the mounted daemon, over each back-end. The same commands run in a
// local folder, and the server must come to hold what that folder holds.

#include <gmock/gmock.h>

#include "backends/backends.h"
#include "core/background_thread.h"
#include "core/log.h"
#include "support/cloud_drives/box_stand_in.h"
#include "support/cloud_drives/clouddrive_stand_in.h"
#include "support/cloud_drives/dropbox_stand_in.h"
#include "support/cloud_drives/gdrive_stand_in.h"
#include "support/cloud_drives/onedrive_stand_in.h"
#include "support/cloud_drives/tidewell_stand_in.h"
#include "support/connection_contract.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/object_stores/b2_stand_in.h"
#include "support/object_stores/gcloud_stand_in.h"
#include "support/object_stores/s3_account.h"
#include "support/object_stores/swift_account.h"
#include "support/servers/ftp_account.h"
#include "support/servers/sftp_account.h"
#include "support/servers/webdav_account.h"

namespace {

enum Needs { NOTHING, RENAMES, FOLDER_RENAMES };

// `change` runs once what `prepare` made is on the server, and nothing of it is cached. $BIG is a
// file of several download blocks.
struct Operation {
  const char* name;
  const char* prepare;
  const char* change;
  Needs needs = NOTHING;
};

const Operation OPERATIONS[] = {
    {"create", "", "echo new >f; : >empty; mkdir -p a/b/c; cp $BIG a/b/big"},
    {"read", "cp $BIG f", "tail -c 1500000 f >end; cmp f $BIG"},
    {"overwrite", "echo old and long >f", "echo new >f"},
    {"append", "echo one >f", "echo two >>f"},
    {"patch", "cp $BIG f", "echo patch | dd of=f bs=1 seek=1200000 conv=notrunc status=none"},
    {"truncate", "tee f g h <<<abcdef", "truncate -s 3 f; truncate -s 9 g; truncate -s 0 h"},
    {"odd names", "echo x >'a b&+é.txt'", "mkdir \"it's ü\"; cp a*.txt it*; rm a*.txt"},
    {"delete", "mkdir -p a/b e; echo x | tee f g a/f a/b/f", "rm -r f a; rmdir e"},
    {"keep full folder", "mkdir a; echo x >a/f", "if rmdir a; then false; fi"},
    {"delete and recreate", "echo old >f", "rm f; echo new >f"},
    {"change kind", "mkdir a; echo x | tee f a/f", "rm -r a f; mkdir f; echo y | tee a f/g"},
    {"rename", "mkdir a; echo 1 >f; echo 2 >g", "mv f h; mv g a/g", RENAMES},
    {"rename and edit", "echo one >f", "mv f g; echo two >>g; echo new >f", RENAMES},
    {"rename onto", "echo 1 >f; echo 2 >g", "mv f g", RENAMES},
    {"swap", "echo 1 >f; echo 2 >g", "mv f t; mv g f; mv t g", RENAMES},
    {"safe save", "echo old >f", "sed -i s/old/new/ f", RENAMES},
    {"rename folder", "mkdir -p a/b; echo 1 | tee a/f a/b/f", "mv a z; cat z/b/f >>z/f",
     FOLDER_RENAMES},
};

}  // namespace

class Everyday : public testing::TestWithParam<ContractRow> {
 protected:
  bool is_possible(Needs needs) const {
    const auto backend = make_connection(daemon.options.at("type"));
    const bool renames = backend->can_rename() && backend->can_rename_remotely();
    return needs == NOTHING || (renames && (needs == RENAMES || backend->can_rename_dir()));
  }

  // Runs a script on the volume and on the model, and waits until the server agrees with both.
  void run(const std::string& script) {
    for (const std::string& root : {volume, model.path()}) {
      ChildProcess shell({"env", "-C", root, "bash", "-ec", script}, {"BIG=" + inputs / "big"});
      EXPECT_EQ(shell.wait(), 0) << root << ": " << shell.errors();
    }
    const Tree expected = read_tree(model.path());
    const auto is_done = [&] {
      const auto statuses = daemon.lines("MORROWLANE_STATUS:");
      if (statuses.empty() || statuses.back() != "Up to date") return false;
      // That line may be the previous script's, and an object may then go while it is being read.
      Tree stored;
      return run_guarded("Reading the server", [&] { stored = account->tree(); }) &&
             stored == expected;
    };
    EXPECT_TRUE(eventually(is_done)) << differences(expected, account->tree());
    EXPECT_THAT(daemon.lines("MORROWLANE_BACKGROUND_MESSAGE:"), testing::IsEmpty());
  }

  // One column of the table, each operation in a folder of its own.
  std::string script_of(const char* Operation::*column) const {
    std::string script;
    for (const Operation& operation : OPERATIONS) {
      if (!is_possible(operation.needs)) continue;
      script += concat("(d='work/", operation.name, "'; mkdir -p \"$d\"; cd \"$d\"; ",
                       operation.*column, ")\n");
    }
    return script;
  }

  const TempFolder inputs, model;
  const std::unique_ptr<TestAccount> account = GetParam().make_account();
  Daemon daemon{*account};
  const std::string volume = daemon / account->folder();
};

TEST_P(Everyday, ChangesReachTheServer) {
  write_file(inputs / "big", random_bytes(2'500'000));
  daemon.options["id"] = "first";
  daemon.start();
  run(script_of(&Operation::prepare));
  ASSERT_EQ(daemon.stop(), 0);

  daemon.options["id"] = "second";
  daemon.start();
  run(script_of(&Operation::change));
  // B2's folder markers show as files.
  run_program({"diff", "-r", "--exclude=.bzEmpty", model / "work", volume + "/work"});
  // Folders that this daemon made itself, and has never had to list.
  run("rm -r work/create");
}

INSTANTIATE_TEST_SUITE_P(WebDAV, Everyday, contract_row<WebDAVAccount>());
INSTANTIATE_TEST_SUITE_P(FTP, Everyday, contract_row<FTPAccount>());
INSTANTIATE_TEST_SUITE_P(FTPS, Everyday, contract_row<FTPSAccount>());
INSTANTIATE_TEST_SUITE_P(Sftp, Everyday, contract_row<SftpAccount>());
INSTANTIATE_TEST_SUITE_P(S3, Everyday, contract_row<S3Account>());
INSTANTIATE_TEST_SUITE_P(Swift, Everyday, contract_row<SwiftAccount>());
INSTANTIATE_TEST_SUITE_P(B2, Everyday, contract_row<B2StandIn>());
INSTANTIATE_TEST_SUITE_P(GCloud, Everyday, contract_row<GCloudStandIn>());
INSTANTIATE_TEST_SUITE_P(GDrive, Everyday, contract_row<GDriveStandIn>());
INSTANTIATE_TEST_SUITE_P(Dropbox, Everyday, contract_row<DropboxStandIn>());
INSTANTIATE_TEST_SUITE_P(CloudDrive, Everyday, contract_row<CloudDriveStandIn>());
INSTANTIATE_TEST_SUITE_P(Tidewell, Everyday, contract_row<TidewellStandIn>());
INSTANTIATE_TEST_SUITE_P(Box, Everyday, contract_row<BoxStandIn>());
INSTANTIATE_TEST_SUITE_P(OneDrive, Everyday, contract_row<OneDriveStandIn>("onedrive"));
INSTANTIATE_TEST_SUITE_P(SharePoint, Everyday, contract_row<OneDriveStandIn>("sharepoint"));
