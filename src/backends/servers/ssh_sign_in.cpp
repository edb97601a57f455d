#include "backends/servers/ssh_sign_in.h"

#include <cstring>
#include <memory>
#include <utility>

#include "core/host_link.h"
#include "core/log.h"
#include "core/text.h"

namespace {

constexpr int PASSWORD_TRIES = 3;

// The account whose sign-in answers the server's prompts on this thread. libssh2 gives its
// callback only the session's own pointer, which the session keeps for itself.
thread_local Connection* answering_account = nullptr;

bool lists(const std::string& methods, const char* method) {
  return contains(concat(",", methods, ","), concat(",", method, ","));
}

}  // namespace

SshSignIn::SshSignIn(SftpSession& session, Connection& account)
    : session_(session), account_(account), user_(account.option("username")) {}

SshSignIn::Outcome SshSignIn::run() {
  auth_list_ = session_.offered_methods(user_);
  for (Step step = NEW_PASS; auth_list_ && step == NEW_PASS;) step = run_pass();

  if (libssh2_userauth_authenticated(session_.ssh())) return SIGNED_IN;
  if (session_.is_lost() && !refused_) return CUT_OFF;
  print_error("No supported authentication methods found!");
  return REFUSED;
}

SshSignIn::Step SshSignIn::run_pass() {
  struct Method {
    const char* name;
    const char* server_name;
    Step (SshSignIn::*attempt)();
  };
  static constexpr Method METHODS[] = {
      {"agent", "publickey", &SshSignIn::try_agent},
      {"publickey", "publickey", &SshSignIn::try_public_key},
      {"keyboard-interactive", "keyboard-interactive", &SshSignIn::try_keyboard_interactive},
      {"password", "password", &SshSignIn::try_password},
  };
  const std::string auth_methods = account_.option("authMethods");
  for (const Method& method : METHODS) {
    if (!lists(auth_methods, method.name) || !lists(*auth_list_, method.server_name)) continue;
    if (const Step step = (this->*method.attempt)(); step != NEXT_METHOD) return step;
  }
  return DONE;
}

// libssh2 gives the same codes for a refusal and for a lost answer. That the server still answers
// afterwards tells them apart.
SshSignIn::Step SshSignIn::after_failure() {
  const std::optional<std::string> offered = session_.offered_methods(user_);
  if (!offered) return DONE;
  refused_ = true;
  return std::exchange(auth_list_, offered) == offered ? NEXT_METHOD : NEW_PASS;
}

SshSignIn::Step SshSignIn::try_agent() {
  const std::unique_ptr<LIBSSH2_AGENT, void (*)(LIBSSH2_AGENT*)> agent(
      libssh2_agent_init(session_.ssh()), libssh2_agent_free);
  if (!agent) return NEXT_METHOD;
  const bool signed_in = libssh2_agent_connect(agent.get()) == 0 &&
                         libssh2_agent_list_identities(agent.get()) == 0 &&
                         try_identities(agent.get());
  return signed_in ? DONE : after_failure();
}

bool SshSignIn::try_identities(LIBSSH2_AGENT* agent) {
  for (libssh2_agent_publickey* identity = nullptr;;) {
    const int walked = libssh2_agent_get_identity(agent, &identity, identity);
    if (walked < 0) print_error("Failure obtaining identity from ssh-agent support");
    if (walked != 0) return false;

    const int result =
        session_.complete([&] { return libssh2_agent_userauth(agent, user_.c_str(), identity); });
    print_error("\tAuthentication with username ", user_, " and public key ", identity->comment,
                result == 0 ? " succeeded!" : " failed!");
    if (result == 0) return true;
  }
}

SshSignIn::Step SshSignIn::try_public_key() {
  const std::string key_file = host_link->ask("MORROWLANE_AUTH_PRIVATEKEY");
  if (key_file.empty()) return NEXT_METHOD;

  const auto attempt = [&](const std::string& passphrase) {
    return session_.complete([&] {
      return libssh2_userauth_publickey_fromfile_ex(session_.ssh(), user_.data(), user_.size(),
                                                    nullptr, key_file.c_str(), passphrase.c_str());
    });
  };
  int result = attempt("");
  if (result == LIBSSH2_ERROR_FILE) result = attempt(account_.get_password());
  if (result == LIBSSH2_ERROR_FILE) {
    result = attempt(host_link->prompt_user("Enter password for key"));
  }
  if (result == LIBSSH2_ERROR_FILE) {
    host_link->tell_ui("MORROWLANE_CONNECT_FAILURE:Incorrect SSH Key Password for " +
                       account_.option("host"));
  }
  if (result == 0) {
    print_error("\tAuthentication by public key succeeded.");
    return DONE;
  }
  const Step step = after_failure();
  if (step != NEW_PASS) print_error("\tAuthentication by public key failed!");
  return step;
}

SshSignIn::Step SshSignIn::try_keyboard_interactive() {
  answering_account = &account_;
  const int result = session_.complete([&] {
    return libssh2_userauth_keyboard_interactive_ex(session_.ssh(), user_.data(), user_.size(),
                                                    kbd_callback);
  });
  answering_account = nullptr;
  print_error("\tAuthentication by keyboard-interactive ", result == 0 ? "succeeded." : "failed!");
  return result == 0 ? DONE : after_failure();
}

void SshSignIn::kbd_callback(const char* name, int name_len, const char* instruction,
                             int instruction_len, int num_prompts,
                             const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                             LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void**) {
  print_error("Performing keyboard-interactive authentication.");
  print_error("Authentication name: '", std::string_view(name, name_len), "'");
  print_error("Authentication instruction: '", std::string_view(instruction, instruction_len), "'");
  print_error("Number of prompts: ", num_prompts);
  print_error_line("");

  for (int i = 0; i < num_prompts; ++i) {
    const std::string prompt(prompts[i].text, prompts[i].text + prompts[i].length);
    const std::string answer = prompt.starts_with("Password") || prompt.starts_with("password")
                                   ? answering_account->get_password()
                                   : host_link->prompt_user(prompt);
    responses[i].text = ::strdup(answer.c_str());  // libssh2 frees it
    responses[i].length = std::strlen(answer.c_str());
  }
  print_error("Done. Sending keyboard-interactive responses to server now.");
}

SshSignIn::Step SshSignIn::try_password() {
  std::string password = account_.get_password();
  const auto attempt = [&] {
    return libssh2_userauth_password_ex(session_.ssh(), user_.data(), user_.size(), password.data(),
                                        password.size(), nullptr);
  };
  for (int tries = 0; tries < PASSWORD_TRIES; ++tries) {
    if (tries > 0 || password.empty()) {
      password = host_link->prompt_password(user_ + "@" + account_.option("host"));
    }
    if (!password.empty() && session_.complete(attempt) == 0) return DONE;
    print_error("Authentication by password failed.");
    if (const Step step = after_failure(); step != NEXT_METHOD) return step;
  }
  return NEXT_METHOD;
}
