#include "command_line.h"

#include <cstdio>
#include <filesystem>

#include "core/text.h"

namespace fs = std::filesystem;

namespace {

constexpr char USAGE[] = R"(Usage: mofsd key=value... [/mount/point] [-FUSE options]

Mounts one remote storage account, and stays in the foreground until it is unmounted.
Passwords and tokens are asked for on standard output and read from standard input.

  type=TYPE          sftp, ftp, webdav, s3, b2, gcloud, swift, cloudfiles, hubic, gdrive, dropbox,
                     box, clouddrive, onedrive, onedrivebusiness, sharepoint, tidewell or smb
  id=ID              tells accounts of one type apart; each has a database and a cache of its own
  host=HOST          the server
  username=NAME      the account's user
  remotePath=PATH    the remote folder that becomes the volume's root
  name=NAME          names the mount point, in /Volumes or ~/Volumes, when none is given
  cacheLocation=DIR  where the accounts' databases and caches lie

README.md has the other options, and a command line for each type.
)";

// Added by the development tools that a host application may be started from.
constexpr char DEBUGGER_ARGUMENT[] = "-NSDocumentRevisionsDebugMode";

}  // namespace

CommandLine::CommandLine(const std::vector<std::string>& arguments)
    : wants_usage(arguments.size() < 2) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (i == 0 || arguments[i - 1] == "-o") {
      fuse_arguments.push_back(argument);
    } else if (argument == "-h" || argument == "--help") {
      wants_usage = true;
    } else if (argument.starts_with('-')) {
      if (argument != DEBUGGER_ARGUMENT) fuse_arguments.push_back(argument);
    } else if (argument.starts_with('/') || !contains(argument, "=")) {
      if (argument.starts_with('/')) raw_options.push_back(argument);
      if (!mount_point.empty() && error.empty()) {
        error = "\"" + argument + "\" is neither a key=value option nor the mount point";
      }
      if (mount_point.empty()) mount_point = fs::absolute(argument).lexically_normal();
    } else {
      raw_options.push_back(argument);
    }
  }
}

void print_usage() { std::fputs(USAGE, stderr); }
