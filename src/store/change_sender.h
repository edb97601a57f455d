// Carries one change out on the server, such that it can be repeated after a lost reply or a crash.
// It holds no lock and touches no row.
#pragma once

#include <functional>
#include <optional>

#include "core/connection.h"
#include "store/journal.h"

// The parent's id as operations take it; rows hold an empty id for the root.
std::string parent_argument(Connection& connection, const std::string& parent_id);

// The entry at `path` as its folder's listing gives it, or NOT_FOUND. Of two of that name, the one
// with `preferred_id`. The service is asked for that entry alone where it can be.
ConnectionResult look_up(Connection& connection, const std::string& path,
                         const std::string& parent_id, const std::string& preferred_id = "");

// What the server holds at `path` once an upload or a move there has succeeded with `reply`, as
// its listings give it: the reply's entry where the service answers with its own record of it,
// else that of one look-up. Nothing when neither can be had.
std::optional<RepoObject> stored_entry(Connection& connection, const std::string& path,
                                       const std::string& parent_id, const ConnectionResult& reply);

class ChangeSender {
 public:
  // `record` stores the change's progress, and says whether it could.
  ChangeSender(Connection& connection, Change change, std::function<bool(const Change&)> record);

  // A new folder's result carries its id, and a `last_poll` when the folder is known to be empty.
  ConnectionResult send();

 private:
  ConnectionResult op_process_mkdir();
  ConnectionResult op_process_unlink();
  ConnectionResult op_process_rename();

  ConnectionResult remove_entry();
  ConnectionResult check_empty(const std::string& path, const std::string& id);
  ConnectionResult move_entry();
  ConnectionResult check_moved();
  ConnectionResult move_over_refusal();
  ConnectionResult remove_replaced();
  ConnectionResult rename();

  Connection& connection_;
  Change change_;  // `attempted` tells of the attempts before this one
  const std::function<bool(const Change&)> record_;
};
