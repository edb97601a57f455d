// The daemon's start, and the ways in which it ends. docs/host-protocol.md has the exit statuses.

#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "command_line.h"
#include "core/background_thread.h"
#include "core/host_link.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "fuse_session.h"
#include "fuse_table.h"
#include "mount_point.h"
#include "platform/mounts.h"
#include "store/files_db.h"
#include "volume/mofs.h"

namespace {

constexpr int STATUS_START_FAILED = 1;
constexpr int STATUS_MOUNT_FAILED = 37;
constexpr Milliseconds PARENT_CHECK_INTERVAL = 2s;

std::atomic<bool> serving = false;  // `files_db` is set

// Must come before any other thread starts, so that all of them leave these signals to this one.
void end_on_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction inherited {};
    sigaction(signal, nullptr, &inherited);
    if (inherited.sa_handler != SIG_IGN) sigaddset(&signals, signal);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    if (serving) files_db->wait_for_closed_streams();
    end_process(0);
  }).detach();
}

// A host that has died can't end us any more. Work that is under way is finished first.
BackgroundThread watch_parent(pid_t parent) {
  return BackgroundThread("Parent watcher", PARENT_CHECK_INTERVAL, [parent] {
    if (::getppid() != parent && (!files_db || files_db->is_idle())) end_process(0);
    return PARENT_CHECK_INTERVAL;
  });
}

void check_port(const MoFS& mofs) {
  const std::string port = mofs.option("port");
  // A B2 account has the id of its key there.
  if (port.empty() || mofs.option("type") == "b2" || parse_number<uint16_t>(port)) return;
  throw std::runtime_error("The port \"" + port + "\" is not a number up to 65535");
}

void announce(const MountPoint& mount_point) {
  host_link->tell_ui("MORROWLANE_MOUNTPOINT:" + mount_point.path());
}

// The system serves an SMB share, so it stays mounted when we end.
[[noreturn]] void run_smb_account(const MoFS& mofs, const MountPoint& mount_point, pid_t parent) {
  require_options(mofs.options, {"host", "remotePath"});
  HostLink link(mount_point.path());
  host_link = &link;
  announce(mount_point);

  platform::SmbShare share;
  share.host = ReplaceString(mofs.option("host"), "smb://", "");
  share.port = mofs.option("port");
  share.path = mofs.option("remotePath");
  share.username = mofs.option("username");
  share.password = link.ask("MORROWLANE_AUTH_PASSWORD:" + share.username);
  const auto result = platform::mount_smb(share, mount_point.path());
  if (!result.succeeded) fail_connection("Can't mount the share: " + trim_copy(result.output));
  link.tell_ui("MORROWLANE_CONNECT_PROGRESS:drive_connected");

  const BackgroundThread watcher = watch_parent(parent);
  for (;;) ::pause();
}

[[noreturn]] void run_account(MoFS& mofs, MountPoint& mount_point,
                              const std::vector<std::string>& fuse_arguments, pid_t parent) {
  mofs.caller_name = fuse_caller_name;
  if (mofs.init() != 0) throw std::runtime_error("Unknown type \"" + mofs.option("type") + "\"");
  serving = true;
  announce(mount_point);

  const BackgroundThread watcher = watch_parent(parent);
  serve_volume(mount_point, fuse_arguments);
  end_process(STATUS_MOUNT_FAILED);
}

// Returns only after the usage text. Throws when the start fails.
void real_main(const std::vector<std::string>& arguments) {
  const pid_t parent = ::getppid();
  const CommandLine command_line(arguments);
  if (command_line.wants_usage) return print_usage();
  if (!command_line.error.empty()) throw std::runtime_error(command_line.error);

  platform::share_memory_between_threads();
  platform::return_large_blocks_when_freed();
  end_on_signals();
  platform::raise_descriptor_limit();
  configure_logging();
  for (size_t i = 1; i < arguments.size(); ++i) print_line(masked_option(arguments[i]));

  MoFS& mofs = *MoFS::instance();
  mofs.raw_options = command_line.raw_options;
  mofs.load_options();
  log_info("Starting up");
  log_info("MoFS version ", MOFS_VERSION);
  mofs_v5 = !mofs.options.contains("mofs");
  check_port(mofs);

  const auto mount_point =
      std::make_shared<MountPoint>(command_line.mount_point, mofs.option("name"));
  set_exit_hook([mount_point] { mount_point->release(); });
  mofs.options["mountPath"] = mount_point->path();

  if (mofs.option("type") == "smb") run_smb_account(mofs, *mount_point, parent);
  run_account(mofs, *mount_point, command_line.fuse_arguments, parent);
}

}  // namespace

int main(int argc, char** argv) {
  const bool started = run_guarded("mofsd", [&] { real_main({argv, argv + argc}); });
  end_process(started ? 0 : STATUS_START_FAILED);
}
