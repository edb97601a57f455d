// What OpenSSH's known_hosts files say about one server. libssh2's own reader won't do: it stops at
// the first line that it doesn't understand, and takes a key of another type for a new host.
#pragma once

#include <set>
#include <string>

class KnownHosts {
 public:
  // The user's own file decides when it knows the server; else the one in `account_folder` does.
  KnownHosts(const std::string& host, const std::string& port, const std::string& account_folder);

  // The types of the keys on record, such as "ssh-ed25519".
  const std::set<std::string>& key_types() const { return key_types_; }

  // Takes a key as the server sent it, and records it when the server is new. Returns why it can't
  // be trusted; empty when it can.
  std::string check(const std::string& key) const;

 private:
  void read(const std::string& file);

  const std::string name_;  // as the files spell it
  const std::string account_file_;
  std::string deciding_file_;  // empty for a new server
  std::set<std::string> key_types_;
  std::set<std::string> keys_;  // in base64, like the next
  std::set<std::string> revoked_keys_;
};
