#include "support/servers/sftp_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/log.h"
#include "core/text.h"
#include "platform/processes.h"

namespace {

void make_key(const std::string& file, const std::string& type) {
  std::filesystem::remove(file);
  run_program({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "", "-f", file});
}

// sshd puts each connection in a session of its own, beyond the reach of a signal to its group.
void signal_descendants(pid_t parent, int signal) {
  std::ifstream children(concat("/proc/", parent, "/task/", parent, "/children"));
  for (pid_t child = 0; children >> child;) {
    ::kill(child, SIGSTOP);
    signal_descendants(child, signal);
    ::kill(child, signal);
  }
}

}  // namespace

SftpAccount::SftpAccount(std::string refused)
    : refused_(std::move(refused)), real_home_(platform::home_folder()) {
  std::filesystem::create_directory(root());
  std::filesystem::create_directory(home() + "/.ssh");
  if (::geteuid() == 0) std::filesystem::create_directory("/run/sshd");
  make_key(key_file(), "ed25519");
  change_host_keys();
  SftpAccount::come_back();
  ::setenv("HOME", home().c_str(), 1);
}

SftpAccount::~SftpAccount() {
  SftpAccount::go_down();
  ::setenv("HOME", real_home_.c_str(), 1);
}

Options SftpAccount::options() const {
  return {{"type", "sftp"},
          {"host", "127.0.0.1"},
          {"port", std::to_string(port_)},
          {"username", ::getpwuid(::geteuid())->pw_name},
          {"authMethods", "publickey"},
          {"remotePath", root()}};
}

std::string SftpAccount::host_key(const std::string& type) const {
  return trim_copy(read_file(folder_ / (type + ".pub")));
}

void SftpAccount::change_host_keys() {
  for (const char* type : {"ed25519", "ecdsa"}) make_key(folder_ / type, type);
}

void SftpAccount::come_back() {
  const std::string settings[] = {
      concat("ListenAddress 127.0.0.1:", port_),
      "HostKey " + folder_ / "ed25519",
      "HostKey " + folder_ / "ecdsa",
      "AuthorizedKeysFile " + key_file() + ".pub",
      "KbdInteractiveAuthentication no",
      "PidFile none",
      "StrictModes no",
      "UsePAM yes",
      "Subsystem sftp internal-sftp -u 022 -d " + root() +
          (refused_.empty() ? "" : " -P " + refused_),
  };
  Arguments command = {"/usr/sbin/sshd", "-D", "-e", "-f", "/dev/null"};
  for (const std::string& setting : settings) command.push_back("-o" + setting);
  server_.emplace(command);
  server_->wait_for_port(port_);
}

void SftpAccount::go_down() {
  if (!server_) return;
  ::kill(server_->pid(), SIGSTOP);
  signal_sessions(SIGKILL);
  server_.reset();
}

void SftpAccount::signal_sessions(int signal) const { signal_descendants(server_->pid(), signal); }
