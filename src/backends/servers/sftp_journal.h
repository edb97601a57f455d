// The SFTP uploads that have begun and not ended, with what it takes to undo them.
//
// An upload first moves the file that it replaces to a backup name, and is complete once that
// backup is deleted. So for as long as the backup exists, it is the file, and what stands at the
// target is a fragment. An upload that writes over the file itself, so that its owner stays and a
// link stays a link, backs it up as a copy, and its undo copies the content back in the same way.
// A new file grows under a name beside its own, which it takes once it is whole. Each upload has a
// record in the account folder, so that the first session after a crash can put the file back, or
// delete what a new one had of its bytes.
//
// It is guarded by the lock of the session. Paths are remote paths.
#pragma once

#include <string>
#include <vector>

#include "backends/servers/sftp_session.h"

class SftpJournal {
 public:
  struct Entry {
    std::string target;
    std::string tag;  // random
    bool replaces = false;
    bool in_place = false;  // the target is the file itself, and the backup a copy

    std::string backup() const;
    // Where a copy grows that is to become the backup.
    std::string unfinished_backup() const { return backup() + ".part"; }
    // Where a new file grows.
    std::string unfinished() const;
  };

  // Takes up the records that an earlier process left there.
  void load(const std::string& account_folder);

  // Nothing when the record can't be written.
  std::optional<Entry> begin(const std::string& target, bool replaces);
  // From now on the upload writes over the file that it replaces. False when the record can't say
  // so.
  bool write_in_place(Entry& entry);
  void end(const Entry& entry);

  // Leaves the server as it was before the upload. When the session is lost, the entry stays.
  void undo(SftpSession& session, const Entry& entry);
  // For a new session, to which none of the entries can belong.
  void undo_all(SftpSession& session);

  // Whether `path` is one of the files that an upload keeps beside its target.
  bool is_upload_file(const std::string& path) const;
  bool has_upload_within(const std::string& path) const;

 private:
  std::string record_of(const Entry& entry) const;

  std::string folder_;
  std::vector<Entry> entries_;
};
