#include "fuse_session.h"

#include <cstdlib>
#include <memory>

#include "fuse_table.h"
#include "volume/kernel_channel.h"

namespace {

struct FuseArguments : fuse_args {
  FuseArguments() : fuse_args FUSE_ARGS_INIT(0, nullptr) {}
  ~FuseArguments() { fuse_opt_free_args(this); }
};

}  // namespace

// The steps of `fuse_main`, without those that don't suit us: it would fork away from the host and
// from our threads, change the working folder, and take over signals.
void serve_volume(MountPoint& mount_point, const std::vector<std::string>& fuse_arguments) {
  FuseArguments arguments;
  for (const std::string& argument : fuse_arguments) fuse_opt_add_arg(&arguments, argument.c_str());
  fuse_opt_add_arg(&arguments, mount_point.path().c_str());

  char* resolved = nullptr;
  int multithreaded = true;
  if (fuse_parse_cmdline(&arguments, &resolved, &multithreaded, nullptr) != 0) return;
  const std::unique_ptr<char, void (*)(void*)> path(resolved, std::free);

  fuse_chan* kernel = fuse_mount(path.get(), &arguments);
  if (!kernel) return;
  mount_point.adopt_mount();
  fuse_chan* channel = wrap_kernel_channel(kernel);
  if (!channel) return fuse_unmount(path.get(), nullptr);

  const fuse_operations table = make_fuse_table();
  fuse* session = fuse_new(channel, &arguments, &table, sizeof table, nullptr);
  if (!session) return fuse_unmount(path.get(), channel);

  multithreaded ? fuse_loop_mt(session) : fuse_loop(session);
  table.destroy(nullptr);
}
