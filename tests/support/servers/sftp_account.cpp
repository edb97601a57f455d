#include "support/servers/sftp_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/text.h"
#include "platform/processes.h"
#include "support/eventually.h"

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

int64_t bytes_read_below(pid_t parent) {
  int64_t bytes = 0;
  std::ifstream children(concat("/proc/", parent, "/task/", parent, "/children"));
  for (pid_t child = 0; children >> child;) {
    std::ifstream counts(concat("/proc/", child, "/io"));
    std::string name;
    for (int64_t count = 0; counts >> name >> count;) {
      if (name == "rchar:") bytes += count;
    }
    bytes += bytes_read_below(child);
  }
  return bytes;
}

int opened_below(pid_t parent, const std::filesystem::path& file) {
  int count = 0;
  std::ifstream children(concat("/proc/", parent, "/task/", parent, "/children"));
  for (pid_t child = 0; children >> child;) {
    std::error_code gone;
    for (const auto& descriptor :
         std::filesystem::directory_iterator(concat("/proc/", child, "/fd"), gone)) {
      count += std::filesystem::read_symlink(descriptor, gone) == file;
    }
    count += opened_below(child, file);
  }
  return count;
}

// A server that a child of the test brought back, in a test of how the daemon ends, outlives that
// child: the account knows it only by its command line, which names the account's own folder.
void end_servers_naming(const std::string& folder) {
  std::error_code gone;
  for (const auto& process : std::filesystem::directory_iterator("/proc", gone)) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Copied by the stream, which catches the error of a process that ends meanwhile: an iterator
    // over the file would throw it, out of the account's destructor.
    std::ifstream file(process.path() / "cmdline");
    std::ostringstream copy;
    copy << file.rdbuf();
    const std::string command_line = copy.str();
    if (contains(command_line, "/usr/sbin/sshd") && contains(command_line, folder)) {
      ::kill(std::stoi(name), SIGKILL);
    }
  }
}

}  // namespace

SftpAccount::SftpAccount(const std::string& refused)
    : real_home_(platform::home_folder()),
      sftp_setting_(concat("Subsystem sftp internal-sftp -u 022 -d ", data_folder(),
                           refused.empty() ? "" : " -P ", refused)) {
  std::filesystem::create_directory(home_ / ".ssh");
  if (::geteuid() == 0) std::filesystem::create_directory("/run/sshd");
  make_key(key_file(), "ed25519");
  change_host_keys();
  start(server_command(sftp_setting_));
  ::setenv("HOME", home_.path().c_str(), 1);
}

Arguments SftpAccount::server_command(const std::string& subsystem_setting) const {
  const std::string settings[] = {
      concat("ListenAddress 127.0.0.1:", port()),
      "HostKey " + home_ / "ed25519",
      "HostKey " + home_ / "ecdsa",
      "AuthorizedKeysFile " + key_file() + ".pub",
      "KbdInteractiveAuthentication no",
      "PidFile none",
      "StrictModes no",
      "UsePAM yes",
      subsystem_setting,
  };
  Arguments command = {"/usr/sbin/sshd", "-D", "-e", "-f", "/dev/null"};
  for (const std::string& setting : settings) command.push_back("-o" + setting);
  return command;
}

void SftpAccount::come_back_without_sftp() { come_back_with("Subsystem other internal-sftp"); }

// The subsystem's shell is a child of the process that holds the connection.
void SftpAccount::come_back_cutting_sftp() { come_back_with("Subsystem sftp kill -9 $PPID"); }

void SftpAccount::come_back_with_sftp() { come_back_with(sftp_setting_); }

void SftpAccount::come_back_with(const std::string& subsystem_setting) {
  go_down();
  // In a child of the test, which can't wait for the server's end, the port is not free yet.
  if (!eventually([&] { return !accepts_connections(port()); })) {
    throw std::runtime_error("The server did not go down");
  }
  start(server_command(subsystem_setting));
}

SftpAccount::~SftpAccount() {
  SftpAccount::go_down();
  end_servers_naming(home_.path());
  ::setenv("HOME", real_home_.c_str(), 1);
}

Options SftpAccount::options() const {
  return {{"type", "sftp"},
          {"host", "127.0.0.1"},
          {"port", std::to_string(port())},
          {"username", ::getpwuid(::geteuid())->pw_name},
          {"authMethods", "publickey"},
          {"remotePath", data_folder()}};
}

std::string SftpAccount::host_key(const std::string& type) const {
  return trim_copy(read_file(home_ / (type + ".pub")));
}

void SftpAccount::change_host_keys() {
  for (const char* type : {"ed25519", "ecdsa"}) make_key(home_ / type, type);
}

void SftpAccount::go_down() {
  // Stopped first, so that it accepts no connection while the others are being cut.
  if (server_pid()) ::kill(*server_pid(), SIGSTOP);
  signal_sessions(SIGKILL);
  FolderAccount::go_down();
}

void SftpAccount::signal_sessions(int signal) const {
  if (server_pid()) signal_descendants(*server_pid(), signal);
}

int64_t SftpAccount::bytes_read() const {
  return server_pid() ? bytes_read_below(*server_pid()) : 0;
}

int SftpAccount::opened(const std::string& path) const {
  return server_pid() ? opened_below(*server_pid(), std::filesystem::canonical(path)) : 0;
}
