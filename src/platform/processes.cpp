#include "platform/processes.h"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/descriptor.h"

namespace {

constexpr size_t LONGEST_KERNEL_NAME = 15;

std::string read_all(const Descriptor& file) {
  std::string text;
  std::array<char, 256> piece;
  for (ssize_t got; (got = TEMP_FAILURE_RETRY(::read(file.get(), &piece, piece.size()))) > 0;) {
    text.append(piece.data(), got);
  }
  return text;
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Returns an error number.
int spawn(pid_t* pid, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment, const Descriptor& output) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, output.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, output.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  int error = ENOENT;
  // Mount helpers lie in /sbin, which is not on an ordinary user's path.
  for (const std::string& program : {arguments[0], "/sbin/" + arguments[0]}) {
    if (error != ENOENT) break;
    error = posix_spawnp(pid, program.c_str(), &files, &attributes, pointers_to(arguments).data(),
                         pointers_to(environment).data());
  }
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace

std::string platform::process_name(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::string name = read_all(Descriptor(::open((folder + "/comm").c_str(), O_RDONLY | O_CLOEXEC)));
  if (name.ends_with('\n')) name.pop_back();
  if (name.size() < LONGEST_KERNEL_NAME) return name;

  std::error_code ignored;
  const std::string program = std::filesystem::read_symlink(folder + "/exe", ignored).filename();
  return program.starts_with(name) ? program : name;
}

std::string platform::home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  const passwd* user = ::getpwuid(::geteuid());
  return user ? user->pw_dir : "";
}

void platform::raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void platform::share_memory_between_threads() { ::mallopt(M_ARENA_MAX, 1); }

void platform::return_large_blocks_when_freed() { ::mallopt(M_MMAP_THRESHOLD, 512 << 10); }

void platform::return_free_memory() { ::malloc_trim(0); }

platform::HelperResult platform::run_helper(const std::vector<std::string>& arguments,
                                            std::vector<std::string> environment) {
  const auto not_started = [&](int error) {
    return HelperResult{false, "Can't run " + arguments[0] + ": " + std::strerror(error)};
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return not_started(errno);
  const Descriptor reading(ends[0]);
  Descriptor writing(ends[1]);

  // Of two variables of one name, programs take the first.
  for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
  pid_t pid = 0;
  if (const int error = spawn(&pid, arguments, environment, writing)) return not_started(error);
  writing.reset();

  std::string output = read_all(reading);
  int status = -1;
  TEMP_FAILURE_RETRY(::waitpid(pid, &status, 0));
  return {status == 0, std::move(output)};
}
