// Signs a user in to an SSH session with those of the methods in the option "authMethods" that the
// server offers, asking the host for keys and passwords as they are needed.
#pragma once

#include <optional>
#include <string>

#include "backends/servers/sftp_session.h"
#include "core/connection.h"

class SshSignIn {
 public:
  enum Outcome {
    SIGNED_IN,
    REFUSED,
    CUT_OFF,  // the session was lost before the server had refused anything
  };

  SshSignIn(SftpSession& session, Connection& account);

  Outcome run();

 private:
  // After each failed attempt the server is asked for its methods again. It may want a second one
  // on top of the first, and says so with a different list, on which a new pass begins.
  enum Step { DONE, NEXT_METHOD, NEW_PASS };

  Step run_pass();
  Step after_failure();

  Step try_agent();
  bool try_identities(LIBSSH2_AGENT* agent);
  Step try_public_key();
  Step try_keyboard_interactive();
  Step try_password();
  static LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC(kbd_callback);

  SftpSession& session_;
  Connection& account_;
  const std::string user_;
  std::optional<std::string> auth_list_;  // what the server offered last
  bool refused_ = false;
};
