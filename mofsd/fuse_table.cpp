#include "fuse_table.h"

#include "core/background_thread.h"
#include "core/host_link.h"
#include "core/process.h"
#include "extension_commands.h"
#include "platform/attributes.h"
#include "platform/processes.h"
#include "volume/mofs.h"

namespace {

// It would fetch every file of a folder for the sake of a preview.
constexpr char PREVIEW_PROCESS[] = "QuickLookSatellite";

// The callback for a member of the front. An exception must not unwind into the FUSE library.
template <auto member, typename... Arguments>
int ml_call(Arguments... arguments) {
  int result = -EIO;
  const auto operation = [&] { result = (MoFS::instance()->*member)(arguments...); };
  run_guarded("A file operation failed", std::ref(operation));
  return result;
}

void* ml_init(fuse_conn_info* kernel) {
  // Otherwise writes come in pieces of 4 KiB.
  kernel->want |= kernel->capable & FUSE_CAP_BIG_WRITES;
  if (!mofs_v5) {
    run_guarded("Can't open the extension socket",
                [] { host_link->start_server(run_extension_command); });
  }
  return nullptr;
}

void ml_destroy(void*) {
  files_db->wait_for_closed_streams();
  end_process(0);
}

int ml_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  if (fuse_caller_name() == PREVIEW_PROCESS) return -EIO;
  return ml_call<&MoFS::read_>(path, buffer, size, offset, file);
}

int ml_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  // Copying tools try these on every entry, and nothing here would enforce them.
  if (platform::is_system_attribute(name)) return -ENOTSUP;
  return ml_call<&MoFS::setxattr_>(path, name, value, size, flags, 0);
}

int ml_getxattr(const char* path, const char* name, char* value, size_t size) {
  return ml_call<&MoFS::getxattr_>(path, name, value, size, 0);
}

}  // namespace

fuse_operations make_fuse_table() {
  fuse_operations table{};
  table.flag_nullpath_ok = true;
  table.flag_utime_omit_ok = true;

  table.init = ml_init;
  table.destroy = ml_destroy;
  table.statfs = ml_call<&MoFS::statfs_>;
  table.getattr = ml_call<&MoFS::getattr_>;
  table.fgetattr = ml_call<&MoFS::fgetattr_>;

  table.opendir = ml_call<&MoFS::opendir_>;
  table.readdir = ml_call<&MoFS::readdir_>;
  table.releasedir = ml_call<&MoFS::releasedir_>;

  table.create = ml_call<&MoFS::create_>;
  table.open = ml_call<&MoFS::open_>;
  table.read = ml_read;
  table.write = ml_call<&MoFS::write_>;
  table.truncate = ml_call<&MoFS::truncate_>;
  table.ftruncate = ml_call<&MoFS::ftruncate_>;
  table.flush = ml_call<&MoFS::flush_>;
  table.fsync = ml_call<&MoFS::fsync_>;
  table.release = ml_call<&MoFS::release_>;
  // Without a lock operation the kernel keeps record locks, as it does those of flock, so they hold
  // between the processes of this machine. None could keep out those who use the server elsewhere.

  table.mknod = ml_call<&MoFS::mknod_>;
  table.mkdir = ml_call<&MoFS::mkdir_>;
  table.unlink = ml_call<&MoFS::unlink_>;
  table.rmdir = ml_call<&MoFS::rmdir_>;
  table.rename = ml_call<&MoFS::rename_>;
  table.symlink = ml_call<&MoFS::symlink_>;
  table.link = ml_call<&MoFS::link_>;
  table.readlink = ml_call<&MoFS::readlink_>;

  table.chmod = ml_call<&MoFS::chmod_>;
  table.chown = ml_call<&MoFS::chown_>;
  table.utimens = ml_call<&MoFS::utimens_>;
  table.setxattr = ml_setxattr;
  table.getxattr = ml_getxattr;
  table.listxattr = ml_call<&MoFS::listxattr_>;
  table.removexattr = ml_call<&MoFS::removexattr_>;
  return table;
}

std::string fuse_caller_name() { return platform::process_name(fuse_get_context()->pid); }
