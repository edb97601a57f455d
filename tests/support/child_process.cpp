#include "support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/log.h"
#include "core/random.h"
#include "support/eventually.h"

namespace {

std::vector<char*> pointers_to(const Arguments& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Calls `bind` or `connect` with a port of 127.0.0.1, on a socket that is closed again.
bool try_port(int (*call)(int, const sockaddr*, socklen_t), int port) {
  const Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return call(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Test programs run side by side. An abstract socket name, held until this one ends, tells the
// others that the port is taken.
bool reserve_port(int port) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  concat("mofs-test-port-", port).copy(address.sun_path + 1, sizeof address.sun_path - 1);
  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  ::close(socket);
  return false;
}

}  // namespace

ChildProcess::ChildProcess(const Arguments& arguments, const Arguments& environment) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("Can't make a pipe");
  const Descriptor child_input(ends[0]);
  input_.reset(ends[1]);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, child_input.get(), STDIN_FILENO);
  constexpr int LOG_FLAGS = O_WRONLY | O_CREAT | O_APPEND;
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (logs_ / "out").c_str(), LOG_FLAGS, 0644);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (logs_ / "err").c_str(), LOG_FLAGS, 0644);
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  Arguments command = {"env"};
  command.insert(command.end(), environment.begin(), environment.end());
  command.insert(command.end(), arguments.begin(), arguments.end());
  const int error =
      posix_spawnp(&pid_, "env", &files, &attributes, pointers_to(command).data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (error) throw std::runtime_error("Can't run " + arguments[0] + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess() {
  if (status_) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void ChildProcess::write_input(const std::string& text) {
  // A program that has ended already shows that in its status.
  [[maybe_unused]] const ssize_t written = ::write(input_.get(), text.data(), text.size());
}

std::optional<int> ChildProcess::status() {
  int status = 0;
  if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

int ChildProcess::wait() {
  if (!eventually([this] { return status().has_value(); }, std::chrono::seconds(120))) {
    throw std::runtime_error("A program did not end: " + errors());
  }
  return *status_;
}

int ChildProcess::stop(int signal) {
  if (!status_) ::kill(-pid_, signal);
  return wait();
}

void ChildProcess::wait_for_port(int port) {
  if (!eventually([&] { return status() || try_port(::connect, port); }) || status()) {
    throw std::runtime_error("A server did not start: " + output() + errors());
  }
}

std::string run_program(const Arguments& arguments) {
  ChildProcess child(arguments);
  child.close_input();
  if (child.wait() != 0) throw std::runtime_error(arguments[0] + " failed: " + child.errors());
  return child.output();
}

bool accepts_connections(int port) { return try_port(::connect, port); }

int free_port() {
  for (;;) {
    // Below the range from which the kernel gives ports to outgoing connections.
    const int port = random_int(10'000, 32'000);
    if (try_port(::bind, port) && reserve_port(port)) return port;
  }
}
